// The user's login items, over XDG autostart: the desktop entries in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart).
//
// An item that this layer adds is a desktop entry that starts the bundle's
// executable at login and resolves back to the bundle's path. Entries are
// written atomically (temporary file, then rename) and never clobber an entry
// that another program owns. Items are listed in file-name order.
#pragma once

#include <cstdint>
#include <string>

#include "CoreFoundation/CoreFoundation.h"

using OSStatus = std::int32_t;
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus fnfErr = -43;         // the item's target does not exist
inline constexpr OSStatus kLSUnknownErr = -10810;
inline constexpr OSStatus paramErr = -50;        // a null or foreign list or item

class LSSharedFileList : public CFObject {
 protected:
  LSSharedFileList() = default;
};
class LSSharedFileListItem : public CFObject {
 protected:
  LSSharedFileListItem() = default;
};
using LSSharedFileListRef = LSSharedFileList*;
using LSSharedFileListItemRef = LSSharedFileListItem*;

extern const CFStringRef kLSSharedFileListSessionLoginItems;
// Insertion positions.
extern const LSSharedFileListItemRef kLSSharedFileListItemLast;
extern const LSSharedFileListItemRef kLSSharedFileListItemBeforeFirst;

// Every call that can fail takes, last, where to put what it ran into when it
// fails: one line with the path and the system's reason. Null (the default) when
// the caller does not want it; on success it is left alone.
CFTypeID LSSharedFileListGetTypeID();
CFTypeID LSSharedFileListItemGetTypeID();
// A new reference to the list, or null when its folder cannot be found (neither an
// absolute XDG_CONFIG_HOME nor HOME) or the list type is unknown.
LSSharedFileListRef LSSharedFileListCreate(CFAllocatorRef inAllocator, CFStringRef inListType,
                                           CFTypeRef listOptions, std::string* outFailure = nullptr);
// Adds an item for the application bundle at inURL and returns a new reference to
// it, or null when the entry cannot be written (the folder is missing and cannot be
// made, or is not writable). An application that the list already holds keeps its
// one item, which is returned. Positions are accepted; XDG autostart has no order.
LSSharedFileListItemRef LSSharedFileListInsertItemURL(LSSharedFileListRef inList,
                                                      LSSharedFileListItemRef insertAfterThisItem,
                                                      CFStringRef inDisplayName, CFTypeRef inIconRef, CFURLRef inURL,
                                                      CFDictionaryRef inPropertiesToSet,
                                                      CFArrayRef inPropertiesToClear,
                                                      std::string* outFailure = nullptr);
// A new array of the list's items as they are now.
// A folder that cannot be listed is an empty list (and the failure is handed out).
CFArrayRef LSSharedFileListCopySnapshot(LSSharedFileListRef inList, std::uint32_t* outSnapshotSeed,
                                       std::string* outFailure = nullptr);
// noErr with a new URL of the item's target, or an error when the target does not
// exist (fnfErr) or the entry cannot be read.
OSStatus LSSharedFileListItemResolve(LSSharedFileListItemRef inItem, std::uint32_t inFlags, CFURLRef* outURL,
                                     void* outRef, std::string* outFailure = nullptr);
// Removes the item's entry.
OSStatus LSSharedFileListItemRemove(LSSharedFileListRef inList, LSSharedFileListItemRef inItem,
                                    std::string* outFailure = nullptr);

namespace tw::ls {
// The folder of a login-items list (whether or not it exists yet); empty for null.
std::string listFolder(LSSharedFileListRef list);
// The path of the desktop entry that an item names; empty for null or a position.
std::string itemEntryPath(LSSharedFileListItemRef item);
}  // namespace tw::ls
