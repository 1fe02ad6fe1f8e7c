// TWKSkypeCameraSwitchController joins one supported handset to the softphone:
// the softphone connection and availability notification, call control with the
// Ring and Off-Hook lamps, and the switching of the softphone's media inputs on
// request of other applications.
//
// Thread: the agent has one thread. Every operation runs on it, from its run
// loop (HID callbacks, softphone callbacks, notifications); nothing is locked.
//
// Ownership: a controller borrows its device and lamp elements and never
// retains them; the device watcher guarantees they outlive the controller's use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Foundation/Foundation.h"
#include "IOKit/hid/IOHIDLib.h"
#include "Skype/SkypeAPI.h"

// Shared by every controller of the process: the last ringing notification line,
// and the id of the call that acceptCall answered last.
extern std::optional<std::string> notificationString;
extern std::optional<std::string> call_id;

// The call id in a reply such as "CALLS 12, 34" or a line such as
// "CALL 12 STATUS RINGING": the second space-separated word of the text before
// its first comma (empty pieces kept, so a double space gives an empty id);
// none when that piece has no second word.
std::optional<std::string> TWKCallIDFromText(const std::string& text);

class TWKSkypeCameraSwitchController final : public NSObject, public SkypeAPIDelegate {
 public:
  static TWKSkypeCameraSwitchController* alloc();
  // Registers for the inter-application notifications; the controller, or null
  // (and the allocation released) when the base initialisation fails.
  TWKSkypeCameraSwitchController* init();

  // ---- the softphone connection ----
  // With a device: takes the device and its Ring (element1) and Off-Hook (element2)
  // lamps. With none: keeps those it holds. Then becomes the library's delegate and
  // attaches when the softphone is usable.
  void startSkypeCameraSwitch(IOHIDDeviceRef device, IOHIDElementRef element1, IOHIDElementRef element2);
  // For its own device only: forgets the device and lamps and ends the library's
  // connection (for every controller, the library having one).
  void stopSkypeCameraSwitch(IOHIDDeviceRef device);
  bool isSkypeAvailable() const { return mIsSkypeAvailable != 0; }
  void sendResponseToClient(const std::string& aResponse);
  std::optional<std::string> skypeClientSendCommand(const std::string& aCommand);
  std::optional<std::string> currentDevName() const { return mCurrentDevName; }
  void setCurrentDevName(std::optional<std::string> aName) { mCurrentDevName = std::move(aName); }

  // SkypeAPIDelegate
  std::string clientApplicationName() override;
  void skypeAttachResponse(unsigned int aAttachResponseCode) override;
  void skypeNotificationReceived(const std::optional<std::string>& aNotificationString) override;
  void skypeBecameAvailable(CFTypeRef aNotification) override;
  void skypeBecameUnavailable(CFTypeRef aNotification) override;

  // ---- call control ----
  void acceptCall();
  void stopCall();
  // Writes 0 to the Ring and Off-Hook lamps, when the controller has its device
  // and both lamp elements (the machine lights none otherwise). The flags are
  // left as they are.
  void switchOffLamps();

  // ---- media inputs and inter-application notifications ----
  void switchVideoDeviceWithName(const std::string& aDeviceName);
  void switchAudioDeviceWithName(const std::string& aDeviceName);
  void allDistributedNotifications(const NSNotification& aNotification);
  void commandRequestNotify(const NSNotification& aNotification);

 private:
  TWKSkypeCameraSwitchController() = default;
  // Ends the notification registrations, so that nothing reaches a destroyed controller.
  ~TWKSkypeCameraSwitchController() override;

  void postAvailabilityNotification();
  void writeLamp(IOHIDElementRef element, CFIndex value);
  void switchInput(const char* command, const std::string& aDeviceName);

  std::int8_t mIsSkypeAvailable = 0;
  std::optional<std::string> mCurrentDevName;
  IOHIDDeviceRef mIOHIDDeviceRef = nullptr;
  IOHIDElementRef mIOHIDElementRef1 = nullptr;
  IOHIDElementRef mIOHIDElementRef2 = nullptr;
  bool m_CallAccepted = false;
  bool m_CallStoped = false;
  std::int32_t m_index = 0;
};
