// Authorization: obtaining administrator rights from the user and starting a
// program with them.
//
// A reference (AuthorizationRef) is created without asking anything. A request
// for rights either checks without interaction or, with interaction allowed,
// lets the desktop show its credentials dialog and blocks until it is answered.
// Rights granted to a reference stay with it for later requests and for starting
// programs until the reference is freed; freeing it with
// kAuthorizationFlagDestroyRights also revokes what the host keeps for the
// process. Who answers is the process's authorization backend (Security/
// AuthorizationBackend.h): polkit, the root fast path, or a scripted one in tests.
//
// Thread contract: a reference is used by one thread at a time. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

using OSStatus = std::int32_t;
using AuthorizationFlags = std::uint32_t;

inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1u << 0;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 1u << 1;
inline constexpr AuthorizationFlags kAuthorizationFlagPartialRights = 1u << 2;
inline constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 1u << 3;
inline constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 1u << 4;

inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidSet = -60001;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;
inline constexpr OSStatus errAuthorizationInvalidPointer = -60004;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
inline constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;
inline constexpr OSStatus errAuthorizationInternal = -60008;
inline constexpr OSStatus errAuthorizationInvalidFlags = -60011;
inline constexpr OSStatus errAuthorizationToolExecuteFailure = -60031;

// The one right that this platform knows: administrator rights.
inline constexpr const char* kAuthorizationRightExecute = "system.privilege.admin";

struct AuthorizationItem {
  const char* name;
  std::size_t valueLength;
  void* value;
  std::uint32_t flags;
};

struct AuthorizationItemSet {
  std::uint32_t count;
  AuthorizationItem* items;
};

using AuthorizationRights = AuthorizationItemSet;
using AuthorizationEnvironment = AuthorizationItemSet;

struct AuthorizationOpaqueRef;
using AuthorizationRef = AuthorizationOpaqueRef*;

// A new reference in *authorization. rights: null or a set to obtain at once (with
// the same flags as AuthorizationCopyRights); an empty set asks nothing.
OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization);

// Obtains every right of `rights` for the reference. A right the reference holds is
// granted at once; otherwise, with kAuthorizationFlagExtendRights, the backend is
// asked (with its dialog only under kAuthorizationFlagInteractionAllowed) and a
// granted right is kept. On success *authorizedRights (when not null) receives a new
// set that the caller frees with AuthorizationFreeItemSet.
// Errors: errAuthorizationDenied (refused, or a right without extension),
// errAuthorizationCanceled (the dialog was dismissed),
// errAuthorizationInteractionNotAllowed (the answer needs a dialog that was not
// allowed or cannot be shown), errAuthorizationInternal (no authority reachable).
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights);

// Frees a set handed out by AuthorizationCopyRights.
OSStatus AuthorizationFreeItemSet(AuthorizationItemSet* set);

// Frees the reference; with kAuthorizationFlagDestroyRights the rights it obtained
// are revoked at the host too.
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);

// Starts the program at `pathToTool` (absolute) with administrator rights and the
// null-terminated `arguments`, detached: in its own session, standard input and
// output on /dev/null, not waited for. The reference must hold
// kAuthorizationRightExecute. Returns errAuthorizationSuccess once the program has
// been started, errAuthorizationToolExecuteFailure when it cannot be started.
// communicationsPipe must be null: output is not handed back.
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags options, char* const* arguments,
                                            FILE** communicationsPipe);
