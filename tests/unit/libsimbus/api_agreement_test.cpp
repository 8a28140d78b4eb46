// The Linux header against the client's own declarations, and the built
// libsimbus.so as a program that loads it at run time sees it.
//
// Both headers declare the same six C functions in this one translation
// unit: any difference of a parameter or result type is a conflicting
// declaration and fails the build, and a DispatchProc of another type fails
// as a conflicting typedef. The asserts below pin the rest: the codes, and
// the record layouts the gauge reads.
#include <SimBus.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "gauge/simbus_record.h"
#include "simbus/simbus_api.h"

namespace {

static_assert(std::is_same_v<decltype(&SimBus_Open),
                             std::int32_t (*)(void**, const char*, void*, std::uint32_t, void*, std::uint32_t)>);
static_assert(std::is_same_v<decltype(&SimBus_MapClientEventToSimEvent),
                             std::int32_t (*)(void*, std::uint32_t, const char*)>);
static_assert(std::is_same_v<decltype(&SimBus_AddClientEventToNotificationGroup),
                             std::int32_t (*)(void*, std::uint32_t, std::uint32_t, std::int32_t)>);
static_assert(std::is_same_v<decltype(&SimBus_SetNotificationGroupPriority),
                             std::int32_t (*)(void*, std::uint32_t, std::uint32_t)>);
static_assert(std::is_same_v<decltype(&SimBus_CallDispatch), std::int32_t (*)(void*, DispatchProc, void*)>);
static_assert(std::is_same_v<decltype(&SimBus_Close), std::int32_t (*)(void*)>);
static_assert(std::is_same_v<DispatchProc, void (*)(void*, std::uint32_t, void*)>);

static_assert(SIMBUS_OK == kSimBusOk);
static_assert(SIMBUS_E_FAIL == kSimBusFail);
static_assert(SIMBUS_E_INVALIDARG == kSimBusInvalidArg);
static_assert(SIMBUS_E_NAME_TOO_LONG == kSimBusNameTooLong);
static_assert(SIMBUS_E_SEND_BACKLOG_FULL == kSimBusSendBacklogFull);

static_assert(SIMBUS_RECORD_EVENT == kvo::kRecordKindEvent);
static_assert(SIMBUS_RECORD_EXCEPTION == kvo::kRecordKindException);
static_assert(sizeof(SimBusRecordHeader) == sizeof(kvo::SimBusRecordHeader));
static_assert(offsetof(SimBusRecordHeader, kind) == offsetof(kvo::SimBusRecordHeader, kind));
static_assert(sizeof(SimBusEventRecord) == sizeof(kvo::SimBusEventRecord));
static_assert(offsetof(SimBusEventRecord, groupId) == offsetof(kvo::SimBusEventRecord, groupId));
static_assert(offsetof(SimBusEventRecord, eventId) == offsetof(kvo::SimBusEventRecord, eventId));
static_assert(offsetof(SimBusEventRecord, data) == offsetof(kvo::SimBusEventRecord, data));

// An eventfd goes through the pointer argument as its number and comes back.
static_assert(sizeof(void*) >= sizeof(int));
TEST(LibSimBusTest, EventFdRoundTripsThroughThePointer) {
  for (int fd : {1, 3, 1023, 65535, 0x7fffffff}) {
    void* event = SIMBUS_EVENT_FD(fd);
    EXPECT_NE(event, nullptr);
    EXPECT_EQ(static_cast<int>(reinterpret_cast<std::intptr_t>(event)), fd);
  }
}

// The library as dlopen finds it: the six operations at version SIMBUS_1,
// under the types of the header.
class LoadedLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = dlopen(KVO_LIBSIMBUS_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (library_) dlclose(library_);
  }
  template <class Function>
  Function* Find(const char* name) {
    return reinterpret_cast<Function*>(dlvsym(library_, name, "SIMBUS_1"));
  }
  void* library_ = nullptr;
};

TEST_F(LoadedLibraryTest, ExportsTheSixOperationsAtItsVersion) {
  for (const char* name : {"SimBus_Open", "SimBus_MapClientEventToSimEvent", "SimBus_AddClientEventToNotificationGroup",
                           "SimBus_SetNotificationGroupPriority", "SimBus_CallDispatch", "SimBus_Close"}) {
    EXPECT_NE(dlvsym(library_, name, "SIMBUS_1"), nullptr) << name;
  }
  // The core's own names stay inside.
  for (const char* name : {"_ZN6simbus16StartDiagnosticsEv", "_ZN6simbus15CloseReasonNameENS_11CloseReasonE"}) {
    EXPECT_EQ(dlsym(library_, name), nullptr) << name;
  }
}

TEST_F(LoadedLibraryTest, AnswersThroughTheLoadedNames) {
  auto* open = Find<decltype(SimBus_Open)>("SimBus_Open");
  auto* map = Find<decltype(SimBus_MapClientEventToSimEvent)>("SimBus_MapClientEventToSimEvent");
  auto* add = Find<decltype(SimBus_AddClientEventToNotificationGroup)>("SimBus_AddClientEventToNotificationGroup");
  auto* priority = Find<decltype(SimBus_SetNotificationGroupPriority)>("SimBus_SetNotificationGroupPriority");
  auto* dispatch = Find<decltype(SimBus_CallDispatch)>("SimBus_CallDispatch");
  auto* close = Find<decltype(SimBus_Close)>("SimBus_Close");
  ASSERT_TRUE(open && map && add && priority && dispatch && close);

  // The run's folders hold no SimBus.cfg and SIMBUS_PORT is unset.
  struct OpenCase {
    const char* what;
    void* window;
    std::uint32_t configIndex;
    SimBusResult expected;
    bool slotCleared;  // a refused argument leaves the slot as it was
  };
  int windowStandIn = 0;
  for (const OpenCase& c : {OpenCase{"no section 7 in any file", nullptr, 7, SIMBUS_E_INVALIDARG, true},
                            OpenCase{"a window, which this platform has none of", &windowStandIn, 0xFFFFFFFFu,
                                     SIMBUS_E_INVALIDARG, false},
                            OpenCase{"no port anywhere", nullptr, 0, SIMBUS_E_FAIL, true}}) {
    SimBusHandle handle = &windowStandIn;
    EXPECT_EQ(open(&handle, "check", c.window, 0, nullptr, c.configIndex), c.expected) << c.what;
    if (c.slotCleared) {
      EXPECT_EQ(handle, nullptr) << c.what;
    }
  }
  EXPECT_EQ(map(nullptr, 0, "AXIS_THROTTLE_SET"), SIMBUS_E_FAIL);
  EXPECT_EQ(add(nullptr, 0, 0, 1), SIMBUS_E_FAIL);
  EXPECT_EQ(priority(nullptr, 0, 10000000), SIMBUS_E_FAIL);
  EXPECT_EQ(dispatch(nullptr, [](void*, std::uint32_t, void*) {}, nullptr), SIMBUS_E_FAIL);
  EXPECT_EQ(close(nullptr), SIMBUS_E_FAIL);
}

// Closed by the program, the library stays mapped: a reactor thread may
// still be running its code.
TEST_F(LoadedLibraryTest, StaysLoadedAfterTheLastClose) {
  ASSERT_EQ(dlclose(library_), 0);
  library_ = nullptr;
  void* again = dlopen(KVO_LIBSIMBUS_FILE, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(again, nullptr) << "libsimbus.so was unloaded by its last dlclose";
  if (again) dlclose(again);
}

}  // namespace
