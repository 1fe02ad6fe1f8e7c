#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Foundation/NSNotification.h"

namespace {

CFRef<CFStringRef> text(const std::string& value) { return CFRef<CFStringRef>::adopt(tw::cf::createString(value)); }

TEST(NSNotificationCenter, MatchesObserversByNameAndSender) {
  const auto a = text("sender A");
  const auto aAgain = text("sender A");  // another object of equal value
  const auto b = text("sender B");
  struct Case {
    const char* what;
    std::string observedName;
    CFTypeRef observedObject;
    std::string postedName;
    CFTypeRef postedObject;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"same name, any sender", "N", nullptr, "N", nullptr, true},
      {"same name, any sender, posted with one", "N", nullptr, "N", a.get(), true},
      {"other name", "N", nullptr, "M", nullptr, false},
      {"every name", "", nullptr, "M", nullptr, true},
      {"the sender itself", "N", a.get(), "N", a.get(), true},
      {"an equal sender", "N", a.get(), "N", aAgain.get(), true},
      {"another sender", "N", a.get(), "N", b.get(), false},
      {"no sender for an observer of one", "N", a.get(), "N", nullptr, false},
      {"every name from one sender", "", a.get(), "X", a.get(), true},
      {"every name from another sender", "", a.get(), "X", b.get(), false},
  };
  for (const auto& c : cases) {
    NSNotificationCenter center;
    int calls = 0;
    center.addObserver(&calls, [&](const NSNotification&) { ++calls; }, c.observedName, c.observedObject);
    center.postNotificationName(c.postedName, c.postedObject, nullptr);
    EXPECT_EQ(calls, c.delivered ? 1 : 0) << c.what;
  }
}

TEST(NSNotificationCenter, HandsTheNameSenderAndUserInfoToTheHandler) {
  NSNotificationCenter center;
  const auto sender = text("sender");
  CFMutableDictionaryRef info =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(info, CFSTR("TWKSkypeIsRunningKey"), kCFBooleanTrue);
  std::vector<std::string> seen;
  center.addObserver(
      &seen,
      [&](const NSNotification& n) {
        seen.push_back(n.name());
        EXPECT_EQ(n.object(), sender.get());
        EXPECT_EQ(n.userInfo(), info);
        EXPECT_EQ(CFDictionaryGetValue(n.userInfo(), CFSTR("TWKSkypeIsRunningKey")), kCFBooleanTrue);
      },
      "TWKSkypeAvailabilityNotification", nullptr);
  center.postNotificationName("TWKSkypeAvailabilityNotification", sender.get(), info);
  CFRelease(info);
  EXPECT_EQ(seen, std::vector<std::string>{"TWKSkypeAvailabilityNotification"});
}

TEST(NSNotificationCenter, CallsObserversInRegistrationOrderBeforeThePostReturns) {
  NSNotificationCenter center;
  std::vector<int> order;
  int first = 0, second = 0, third = 0;
  center.addObserver(&second, [&](const NSNotification&) { order.push_back(2); }, "N", nullptr);
  center.addObserver(&first, [&](const NSNotification&) { order.push_back(1); }, "", nullptr);
  center.addObserver(&third, [&](const NSNotification&) { order.push_back(3); }, "N", nullptr);
  center.postNotificationName("N", nullptr, nullptr);
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3}));
}

TEST(NSNotificationCenter, RemovesAllOrSomeRegistrationsOfAnObserver) {
  const auto a = text("A");
  struct Case {
    const char* what;
    std::string removedName;
    CFTypeRef removedObject;
    std::vector<std::string> stillDelivered;
  };
  const std::vector<Case> cases = {
      {"by name", "N", nullptr, {"M", "M from A"}},
      {"by sender", "", a.get(), {"N", "M"}},
      {"by name and sender", "M", a.get(), {"N", "M"}},
      {"everything (no name, no sender)", "", nullptr, {}},
  };
  for (const auto& c : cases) {
    NSNotificationCenter center;
    std::vector<std::string> seen;
    int observer = 0, bystander = 0;
    center.addObserver(&observer, [&](const NSNotification&) { seen.push_back("N"); }, "N", nullptr);
    center.addObserver(&observer, [&](const NSNotification&) { seen.push_back("M"); }, "M", nullptr);
    center.addObserver(&observer, [&](const NSNotification&) { seen.push_back("M from A"); }, "M", a.get());
    int bystanderCalls = 0;
    center.addObserver(&bystander, [&](const NSNotification&) { ++bystanderCalls; }, "", nullptr);
    center.removeObserver(&observer, c.removedName, c.removedObject);
    center.postNotificationName("N", a.get(), nullptr);
    center.postNotificationName("M", a.get(), nullptr);
    EXPECT_EQ(seen, c.stillDelivered) << c.what;
    EXPECT_EQ(bystanderCalls, 2) << c.what;
  }
  NSNotificationCenter center;
  int observer = 0, calls = 0;
  center.addObserver(&observer, [&](const NSNotification&) { ++calls; }, "N", nullptr);
  center.addObserver(&observer, [&](const NSNotification&) { ++calls; }, "M", nullptr);
  center.removeObserver(&observer);
  center.postNotificationName("N", nullptr, nullptr);
  center.postNotificationName("M", nullptr, nullptr);
  EXPECT_EQ(calls, 0);
}

TEST(NSNotificationCenter, AnObserverRemovedDuringAPostIsNotCalledAfterwards) {
  NSNotificationCenter center;
  std::vector<std::string> calls;
  int remover = 0, removed = 0, self = 0, last = 0;
  center.addObserver(&remover, [&](const NSNotification&) {
    calls.push_back("remover");
    center.removeObserver(&removed);
  }, "N", nullptr);
  center.addObserver(&removed, [&](const NSNotification&) { calls.push_back("removed"); }, "N", nullptr);
  center.addObserver(&self, [&](const NSNotification&) {
    calls.push_back("self");
    center.removeObserver(&self);  // the handler running now is destroyed only after it returns
    calls.push_back("self after removal");
  }, "N", nullptr);
  center.addObserver(&last, [&](const NSNotification&) { calls.push_back("last"); }, "N", nullptr);
  center.postNotificationName("N", nullptr, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"remover", "self", "self after removal", "last"}));
  calls.clear();
  center.postNotificationName("N", nullptr, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"remover", "last"}));
}

TEST(NSNotificationCenter, HandlersMayPostAndRegisterReentrantly) {
  NSNotificationCenter center;
  std::vector<std::string> calls;
  int outer = 0, inner = 0, late = 0, after = 0;
  center.addObserver(&outer, [&](const NSNotification&) {
    calls.push_back("outer begins");
    center.addObserver(&late, [&](const NSNotification& n) { calls.push_back("late " + n.name()); }, "", nullptr);
    center.postNotificationName("Inner", nullptr, nullptr);
    calls.push_back("outer ends");
  }, "Outer", nullptr);
  center.addObserver(&inner, [&](const NSNotification&) { calls.push_back("inner"); }, "Inner", nullptr);
  center.addObserver(&after, [&](const NSNotification&) { calls.push_back("after outer"); }, "Outer", nullptr);
  center.postNotificationName("Outer", nullptr, nullptr);
  // An observer added during a post takes part in posts that begin after it was added.
  EXPECT_EQ(calls, (std::vector<std::string>{"outer begins", "inner", "late Inner", "outer ends", "after outer"}));
  center.removeObserver(&outer);
  calls.clear();
  center.postNotificationName("Inner", nullptr, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"inner", "late Inner"}));
}

TEST(NSNotificationCenter, TheDefaultCenterIsOneForTheProcess) {
  NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
  ASSERT_NE(center, nullptr);
  EXPECT_EQ(center, NSNotificationCenter::defaultCenter());
  int observer = 0, calls = 0;
  center->addObserver(&observer, [&](const NSNotification&) { ++calls; }, "TWKSkypeAvailabilityNotification", nullptr);
  NSNotificationCenter::defaultCenter()->postNotificationName("TWKSkypeAvailabilityNotification", nullptr, nullptr);
  center->removeObserver(&observer);
  NSNotificationCenter::defaultCenter()->postNotificationName("TWKSkypeAvailabilityNotification", nullptr, nullptr);
  EXPECT_EQ(calls, 1);
}

}  // namespace
