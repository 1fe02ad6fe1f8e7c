// The IOKit tests run on an empty bus: the build's default backend (hidraw) gets a
// fake system with no node, so no test of this program reaches real hardware.
#include <gtest/gtest.h>

#include "HidrawFakeSystem.h"
#include "IOKit/hid/HidrawSysApi.h"

namespace {

class EmptyBus final : public ::testing::Environment {
 public:
  void SetUp() override { tw::hid::hidraw::setDefaultSysApi(std::make_shared<tw::hid::testing::FakeSystem>()); }
  void TearDown() override { tw::hid::hidraw::setDefaultSysApi(nullptr); }
};

[[maybe_unused]] ::testing::Environment* const kEmptyBus = ::testing::AddGlobalTestEnvironment(new EmptyBus);

}  // namespace
