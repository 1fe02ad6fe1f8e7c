// The softphone API's names on the session bus, for both of its ends: the client
// (the D-Bus transport) and the softphones that serve it (the simulator, the
// baresip bridge). Header-only, with no dependency, so that programs outside the
// agent use the same spelling.
//
// The softphone owns kSoftphoneBusName and serves kSoftphonePath, interface
// kSoftphoneInterface, method kInvokeMethod(s) -> (s). A client exports
// kClientPath, interface kClientInterface, method kNotifyMethod(s) -> (), where the
// softphone calls it (at the client's unique name) with each notification.
#pragma once

namespace tw::skype {

inline constexpr const char* kSoftphoneBusName = "com.Skype.API";
inline constexpr const char* kSoftphonePath = "/com/Skype";
inline constexpr const char* kSoftphoneInterface = "com.Skype.API";
inline constexpr const char* kInvokeMethod = "Invoke";
inline constexpr const char* kClientPath = "/com/Skype/Client";
inline constexpr const char* kClientInterface = "com.Skype.API.Client";
inline constexpr const char* kNotifyMethod = "Notify";

}  // namespace tw::skype
