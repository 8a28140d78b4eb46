// The records that cross the boundary between the panel host and a gauge
// module: the two exports, the gauge header and its element, and the host's
// panel-service table. Shared by the gauge and by our gauge host stand-in.
// Packed to 4 in both builds, so in x64 a pointer may follow a 32-bit field
// without a gap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simbus/simbus_api.h"  // KVO_CALL

namespace kvo {

struct GaugeHeader;
struct GaugeElement;

// Entries of the panel-service table are called through the type of the
// service behind them; the table itself stores them untyped.
using PanelServiceEntry = void(KVO_CALL*)();
using ElementService = void(KVO_CALL*)(GaugeElement* element);
using ElementPointerService = void(KVO_CALL*)(GaugeElement* element, std::uintptr_t value);
using ElementValueService = void(KVO_CALL*)(GaugeElement* element, std::uint32_t value);
using VariableNameService = std::int32_t(KVO_CALL*)(const char* name);
using SetVariableService = std::int32_t(KVO_CALL*)(std::int32_t id, double value);

using ModuleRoutine = void(KVO_CALL*)();
using GaugeRoutine = void(KVO_CALL*)();
using GaugePointerRoutine = void(KVO_CALL*)(std::uintptr_t value);
using GaugeValueRoutine = void(KVO_CALL*)(std::uint32_t value);
using PanelServiceCallback = void(KVO_CALL*)(GaugeHeader* header, std::uint32_t code,
                                             std::uintptr_t extra);

// Entries of the panel-service table the gauge calls.
enum PanelServiceIndex : int {
  kServiceRoutine1 = 20,
  kServiceRoutine2 = 21,
  kServiceRoutine3 = 22,
  kServiceRoutine4 = 23,
  kServiceRoutine5 = 24,
  kServiceRoutine6 = 25,
  kServiceUnused26 = 26,
  kServiceRoutine7 = 27,
  kServiceLookupVariable = 47,
  kServiceRegisterVariable = 48,
  kServiceSetVariable = 51,
};
inline constexpr int kPanelServiceEntryCount = 52;

// Panel service codes sent to the gauge callback.
inline constexpr std::uint32_t kPanelInit = 4;
inline constexpr std::uint32_t kPanelPreUpdate = 6;

#pragma pack(push, 4)

struct PanelServiceTable {
  std::uint8_t head[16];
  PanelServiceEntry entries[kPanelServiceEntryCount];
};

struct ImportEntry {
  std::uint32_t id;
  PanelServiceTable* table;
};

// Exported as ImportTable: the host stores its panel-service table in entry 0.
struct ImportTableRecord {
  ImportEntry entries[2];
};
inline constexpr std::uint32_t kImportPanelServices = 0x0F;

// Exported as Linkage.
struct LinkageRecord {
  std::uint32_t moduleId;
  ModuleRoutine moduleStart;
  ModuleRoutine moduleStop;
  std::uint32_t reserved[2];
  std::uint32_t interfaceVersion;
  GaugeHeader* gauges[2];  // one gauge, then the end of the table
};
inline constexpr std::uint32_t kLinkageModuleId = 0x13;
inline constexpr std::uint32_t kLinkageInterfaceVersion = 0x900;

struct GaugeGuid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};

// Fields this module does not set belong to the host and stay zero.
struct GaugeHeader {
  std::uint32_t headerVersion;
  const char* name;
  GaugeElement** elementList;
  GaugeRoutine routine1;
  GaugePointerRoutine routine2;
  GaugeRoutine routine3;
  GaugeRoutine routine4;
  GaugeValueRoutine routine5;
  GaugeRoutine routine6;
  GaugeRoutine routine7;
  void* reserved0;
  std::uint32_t defaultSize;
  std::uint32_t hostValues0[5];
  void* hostPointers0[4];
  PanelServiceCallback callback;
  std::uint32_t hostValues1[24];
  void* hostPointers1[5];
  GaugeGuid guid;
};
inline constexpr std::uint32_t kGaugeHeaderVersion = 1000;
inline constexpr std::uint32_t kGaugeDefaultSize = 32;

struct GaugeElement {
  std::uint32_t kind;
  std::uint32_t bitmapId;
  std::int32_t position[2];
  std::int32_t previousPosition[2];
  std::int32_t offset[2];
  GaugeHeader* header;
  GaugeElement* previous;
  GaugeElement** following;
  void* failure;
  std::uint32_t imageFlags;
  void* hostFields[16];  // room the host owns; zero at load
};
inline constexpr std::uint32_t kElementStaticImage = 0;
inline constexpr std::uint32_t kGaugeBitmapId = 4096;
inline constexpr std::uint32_t kGaugeImageFlags = 0x2024;

#pragma pack(pop)

inline constexpr bool kPointers64 = sizeof(void*) == 8;
constexpr std::size_t ByWidth(std::size_t x86, std::size_t x64) { return kPointers64 ? x64 : x86; }

static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
static_assert(offsetof(PanelServiceTable, entries) == 16);
static_assert(offsetof(PanelServiceTable, entries) + sizeof(void*) * kServiceSetVariable ==
              ByWidth(16 + 4 * 51, 16 + 8 * 51));

static_assert(sizeof(ImportTableRecord) == ByWidth(16, 24));
static_assert(offsetof(ImportTableRecord, entries[1].id) == ByWidth(8, 12));

static_assert(sizeof(LinkageRecord) == ByWidth(32, 48));
static_assert(offsetof(LinkageRecord, moduleStart) == 4);
static_assert(offsetof(LinkageRecord, moduleStop) == ByWidth(8, 12));
static_assert(offsetof(LinkageRecord, reserved) == ByWidth(12, 20));
static_assert(offsetof(LinkageRecord, interfaceVersion) == ByWidth(20, 28));
static_assert(offsetof(LinkageRecord, gauges) == ByWidth(24, 32));

static_assert(sizeof(GaugeGuid) == 16);
static_assert(offsetof(GaugeHeader, name) == 4);
static_assert(offsetof(GaugeHeader, elementList) == ByWidth(8, 12));
static_assert(offsetof(GaugeHeader, routine1) == ByWidth(12, 20));
static_assert(offsetof(GaugeHeader, routine7) == ByWidth(36, 68));
static_assert(offsetof(GaugeHeader, reserved0) == ByWidth(40, 76));
static_assert(offsetof(GaugeHeader, defaultSize) == ByWidth(44, 84));
static_assert(offsetof(GaugeHeader, callback) == ByWidth(84, 140));
static_assert(offsetof(GaugeHeader, guid) == ByWidth(204, 284));
static_assert(sizeof(GaugeHeader) == ByWidth(220, 300));

static_assert(offsetof(GaugeElement, bitmapId) == 4);
static_assert(offsetof(GaugeElement, position) == 8);
static_assert(offsetof(GaugeElement, offset) == 24);
static_assert(offsetof(GaugeElement, header) == 32);
static_assert(offsetof(GaugeElement, previous) == ByWidth(36, 40));
static_assert(offsetof(GaugeElement, following) == ByWidth(40, 48));
static_assert(offsetof(GaugeElement, failure) == ByWidth(44, 56));
static_assert(offsetof(GaugeElement, imageFlags) == ByWidth(48, 64));
static_assert(offsetof(GaugeElement, hostFields) == ByWidth(52, 68));

}  // namespace kvo
