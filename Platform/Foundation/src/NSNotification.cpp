#include "Foundation/NSNotification.h"

#include <utility>

NSNotification::NSNotification(std::string name, CFTypeRef object, CFDictionaryRef userInfo)
    : m_name(std::move(name)),
      m_object(CFRef<CFTypeRef>::retain(object)),
      m_userInfo(CFRef<CFDictionaryRef>::retain(userInfo)) {}
