#include "TWKSkypeCameraSwitchController.h"

#include "CLibrary/CLibrary.h"
#include "CoreFoundation/CFString.h"

std::optional<std::string> notificationString;
std::optional<std::string> call_id;

namespace {

constexpr const char* kSwitchVideoDeviceNotification = "TWKSwitchVideoDeviceNotification";
constexpr const char* kGetCurrentVideoDeviceNotification = "TWKGetCurrentVideoDeviceNotification";
constexpr const char* kAvailabilityNotification = "TWKSkypeAvailabilityNotification";

bool contains(const std::string& text, const char* piece) { return text.find(piece) != std::string::npos; }

// A call-status line: "CALL ", an id (one or more characters other than a
// space), then " STATUS ". Only such lines drive the lamps and the call flags;
// a chat message or any other notification may hold the status words too.
bool isCallStatusLine(const std::string& line) {
  static const std::string prefix = "CALL ";
  static const std::string status = " STATUS ";
  if (line.compare(0, prefix.size(), prefix) != 0) return false;
  const std::size_t idEnd = line.find(' ', prefix.size());
  if (idEnd == std::string::npos || idEnd == prefix.size()) return false;
  return line.compare(idEnd, status.size(), status) == 0;
}

// The reply to "SEARCH CALLS" when it is the call list ("CALLS", then a space or
// the end); none for anything else. An error reply such as "ERROR 7 Invalid call
// id" names no call, and taking its second word would answer or end another one.
std::optional<std::string> callList(std::optional<std::string> reply) {
  static const std::string word = "CALLS";
  if (!reply || reply->compare(0, word.size(), word) != 0) return std::nullopt;
  if (reply->size() > word.size() && (*reply)[word.size()] != ' ') return std::nullopt;
  return reply;
}

}  // namespace

std::optional<std::string> TWKCallIDFromText(const std::string& text) {
  const std::string firstPiece = text.substr(0, text.find(','));
  const std::size_t space = firstPiece.find(' ');
  if (space == std::string::npos) return std::nullopt;
  const std::size_t start = space + 1;
  const std::size_t end = firstPiece.find(' ', start);
  return firstPiece.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TWKSkypeCameraSwitchController* TWKSkypeCameraSwitchController::alloc() { return new TWKSkypeCameraSwitchController(); }

TWKSkypeCameraSwitchController* TWKSkypeCameraSwitchController::init() {
  if (!NSObject::init()) {
    release();
    return nullptr;
  }
  NSDistributedNotificationCenter* center = NSDistributedNotificationCenter::defaultCenter();
  center->addObserver(
      this, [this](const NSNotification& n) { allDistributedNotifications(n); }, kSwitchVideoDeviceNotification,
      std::nullopt);
  center->addObserver(
      this, [this](const NSNotification& n) { commandRequestNotify(n); }, kGetCurrentVideoDeviceNotification,
      std::nullopt);
  mCurrentDevName = std::nullopt;
  return this;
}

TWKSkypeCameraSwitchController::~TWKSkypeCameraSwitchController() {
  NSDistributedNotificationCenter::defaultCenter()->removeObserver(this);
  // The watcher stops a controller before destroying it, which removes the
  // delegate; this only guards against a delegate left pointing at freed memory.
  if (SkypeAPI::skypeDelegate() == this) SkypeAPI::removeSkypeDelegate();
}

// ---- the softphone connection ---------------------------------------------

void TWKSkypeCameraSwitchController::postAvailabilityNotification() {
  CFMutableDictionaryRef userInfo =
      CFDictionaryCreateMutable(kCFAllocatorDefault, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(userInfo, CFSTR("TWKSkypeIsRunningKey"), mIsSkypeAvailable ? kCFBooleanTrue : kCFBooleanFalse);
  NSNotificationCenter::defaultCenter()->postNotificationName(kAvailabilityNotification, nullptr, userInfo);
  CFRelease(userInfo);
}

void TWKSkypeCameraSwitchController::startSkypeCameraSwitch(IOHIDDeviceRef device, IOHIDElementRef element1,
                                                            IOHIDElementRef element2) {
  if (device) {
    mIOHIDDeviceRef = device;
    mIOHIDElementRef1 = element1;
    mIOHIDElementRef2 = element2;
  }
  m_CallAccepted = false;
  m_index = 0;
  call_id = std::nullopt;

  SkypeAPI::setSkypeDelegate(this);
  mIsSkypeAvailable = SkypeAPI::isSkypeRunning() && SkypeAPI::isSkypeAvailable();
  postAvailabilityNotification();
  if (!mIsSkypeAvailable) {
    NSLog("Please Launch the skype app and make the user is available");
    return;
  }
  sendResponseToClient("Skype is runnning and user is active");
  SkypeAPI::setSkypeDelegate(this);
  SkypeAPI::connect();
}

void TWKSkypeCameraSwitchController::stopSkypeCameraSwitch(IOHIDDeviceRef device) {
  if (device != mIOHIDDeviceRef) return;
  mIsSkypeAvailable = 0;
  mIOHIDDeviceRef = nullptr;
  mIOHIDElementRef1 = nullptr;
  mIOHIDElementRef2 = nullptr;
  m_CallAccepted = false;
  m_index = 0;
  call_id = std::nullopt;
  postAvailabilityNotification();
  SkypeAPI::disconnect();
  SkypeAPI::removeSkypeDelegate();
}

std::string TWKSkypeCameraSwitchController::clientApplicationName() { return "HXBSkypePlugIn"; }

void TWKSkypeCameraSwitchController::sendResponseToClient(const std::string& aResponse) {
  NSLog("Skype API response : %s", aResponse.c_str());
}

std::optional<std::string> TWKSkypeCameraSwitchController::skypeClientSendCommand(const std::string& aCommand) {
  return SkypeAPI::sendSkypeCommand(aCommand);
}

void TWKSkypeCameraSwitchController::skypeAttachResponse(unsigned int aAttachResponseCode) {
  switch (aAttachResponseCode) {
    case 1: NSLog("Successfully connected to Skype!\n"); break;
    case 0: NSLog("Failed to connect to Skype ... !!!! \n"); break;
    default: NSLog("Unknown response from Skype\n"); break;
  }
}

void TWKSkypeCameraSwitchController::skypeBecameAvailable(CFTypeRef) {
  mIsSkypeAvailable = 0;
  if (!SkypeAPI::isSkypeRunning()) return;
  NSLog("Skype application is running");
  if (SkypeAPI::isSkypeAvailable()) {
    NSLog(" User is active");
    mIsSkypeAvailable = 1;
    SkypeAPI::setSkypeDelegate(this);
    SkypeAPI::connect();
    postAvailabilityNotification();
  } else {
    NSLog("Skype is running but user is not active or may be logged out");
  }
}

void TWKSkypeCameraSwitchController::skypeBecameUnavailable(CFTypeRef) {
  NSLog("Skype became unavailable \n\n");
  mIsSkypeAvailable = 0;
  // No call outlives the softphone: back to Idle, so that no lamp stays lit for
  // a call that is gone and the next ringing or in-progress line is acted on.
  m_index = 0;
  m_CallAccepted = false;
  notificationString = std::nullopt;
  call_id = std::nullopt;
  switchOffLamps();
  postAvailabilityNotification();
}

// ---- call control -------------------------------------------------------------

void TWKSkypeCameraSwitchController::writeLamp(IOHIDElementRef element, CFIndex value) {
  IOHIDValueRef hidValue = IOHIDValueCreateWithIntegerValue(kCFAllocatorDefault, element, 0, value);
  if (!hidValue) return;
  IOHIDDeviceSetValue(mIOHIDDeviceRef, element, hidValue);  // the lamp's result is not looked at
  CFRelease(hidValue);
}

void TWKSkypeCameraSwitchController::switchOffLamps() {
  // Without all three the machine never lit a lamp.
  if (!mIOHIDDeviceRef || !mIOHIDElementRef1 || !mIOHIDElementRef2) return;
  writeLamp(mIOHIDElementRef1, 0);
  writeLamp(mIOHIDElementRef2, 0);
}

void TWKSkypeCameraSwitchController::skypeNotificationReceived(const std::optional<std::string>& aNotificationString) {
  if (!aNotificationString || !mIOHIDDeviceRef || !mIOHIDElementRef1 || !mIOHIDElementRef2) return;
  const std::string& line = *aNotificationString;
  if (!isCallStatusLine(line)) return;

  if (contains(line, "STATUS RINGING")) {
    if (m_index != 0) return;
    notificationString = line;
    m_index = 1;
    writeLamp(mIOHIDElementRef1, 1);
  } else if (!m_CallAccepted && contains(line, "INPROGRESS")) {
    m_index = 0;
    m_CallAccepted = true;
    m_CallStoped = false;
    writeLamp(mIOHIDElementRef1, 0);
    writeLamp(mIOHIDElementRef2, 1);
    if (call_id) {
      clib::sleep(1);
      SkypeAPI::sendSkypeCommand("ALTER CALL " + *call_id + "  START_VIDEO_SEND");
    }
  } else if (contains(line, "STATUS FINISHED")) {
    m_index = 0;
    m_CallAccepted = false;
    m_CallStoped = true;
    notificationString = std::nullopt;
    call_id = std::nullopt;
    writeLamp(mIOHIDElementRef1, 0);
    writeLamp(mIOHIDElementRef2, 0);
  } else if (m_index == 1 && !contains(line, "INPROGRESS")) {
    m_index = 0;
    m_CallAccepted = false;
    m_CallStoped = false;
    writeLamp(mIOHIDElementRef1, 0);
  }
}

void TWKSkypeCameraSwitchController::acceptCall() {
  if (!mIsSkypeAvailable) return;
  std::optional<std::string> text = callList(SkypeAPI::sendSkypeCommand("SEARCH CALLS"));
  if (!text) text = notificationString;
  if (!text) return;
  call_id = TWKCallIDFromText(*text);
  if (!call_id) return;
  clib::sleep(1);
  SkypeAPI::sendSkypeCommand("ALTER CALL " + *call_id + "  ANSWER");
}

void TWKSkypeCameraSwitchController::stopCall() {
  if (!mIsSkypeAvailable) return;
  std::optional<std::string> text = callList(SkypeAPI::sendSkypeCommand("SEARCH CALLS"));
  if (!text) text = notificationString;
  if (!text) return;
  // Without an id nothing is sent, and the remembered line stays for a later try.
  const std::optional<std::string> callID = TWKCallIDFromText(*text);
  if (!callID) return;
  SkypeAPI::sendSkypeCommand("SET CALL " + *callID + " STATUS FINISHED");
  notificationString = std::nullopt;
}

// ---- media inputs -------------------------------------------------------------

void TWKSkypeCameraSwitchController::switchInput(const char* command, const std::string& aDeviceName) {
  if (!mIsSkypeAvailable) return;
  // A line break would let the name smuggle a second command line to the softphone.
  if (tw::cf::hasControlCharacter(aDeviceName)) return;
  if (std::optional<std::string> reply = SkypeAPI::sendSkypeCommand(command + aDeviceName))
    sendResponseToClient(*reply);
}

void TWKSkypeCameraSwitchController::switchVideoDeviceWithName(const std::string& aDeviceName) {
  switchInput("SET VIDEO_IN ", aDeviceName);
}

void TWKSkypeCameraSwitchController::switchAudioDeviceWithName(const std::string& aDeviceName) {
  switchInput("SET AUDIO_IN ", aDeviceName);
}

void TWKSkypeCameraSwitchController::allDistributedNotifications(const NSNotification& aNotification) {
  // The sender and the user info come from another application: both are shown in
  // their one-line quoted forms, so that no text of theirs can forge a log line.
  CFTypeRef object = aNotification.object();
  const std::string objectText = CFGetTypeID(object) == CFStringGetTypeID()
                                     ? tw::cf::quotedText(tw::cf::stringValue(static_cast<CFStringRef>(object)))
                                     : CFDescription(object);
  NSLog("<%p>%s: object: %s name: %s userInfo: %s", static_cast<const void*>(this), __PRETTY_FUNCTION__,
        objectText.c_str(), aNotification.name().c_str(), CFDescription(aNotification.userInfo()).c_str());

  CFTypeRef name = CFDictionaryGetValue(aNotification.userInfo(), CFSTR("VideoDeviceName"));
  // Only text names a device; a number, an array or a dictionary counts as absent.
  if (CFGetTypeID(name) != CFStringGetTypeID()) return;
  switchVideoDeviceWithName(tw::cf::stringValue(static_cast<CFStringRef>(name)));
}

void TWKSkypeCameraSwitchController::commandRequestNotify(const NSNotification&) {
  // Nothing in the agent answers this request: no reply notification and no
  // softphone command that reads the current video input are defined. It is
  // accepted and leaves every state as it is.
}
