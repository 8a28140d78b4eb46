/*
 * Builds the linked records through which the host finds the gauge and the gauge finds the host.
 * Linkage leads to the gauge header, which leads to its element list, its routines and
 * OnPanelService; ImportTable is the way back, read by PanelService at each use. All of them are
 * constinit, so their pointers are in place before any dynamic initialiser runs.
 */
#include "gauge/module_records.h"

#include "gauge/axis_interception.h"
#include "gauge/gauge_routines.h"
#include "gauge/gauge_variant.h"
#include "gauge/lever_publication.h"

namespace kvo {
namespace {
// Declared ahead because the element and the header point at each other.
extern GaugeHeader gGaugeHeader;

constinit GaugeElement gGaugeElement{
    .kind = kElementStaticImage,
    .bitmapId = kGaugeBitmapId,
    .position = {},
    .previousPosition = {},
    .offset = {},
    .header = &gGaugeHeader,
    .previous = nullptr,
    .following = nullptr,
    .failure = nullptr,
    .imageFlags = kGaugeImageFlags,
    .hostFields = {},
};

// The header points at this variable, not at the element itself.
constinit GaugeElement* gElementList = &gGaugeElement;

constinit GaugeHeader gGaugeHeader{
    .headerVersion = kGaugeHeaderVersion,
    .name = kGaugeVariant.GaugeName,
    .elementList = &gElementList,
    .routine1 = &GaugeRoutine1,
    .routine2 = &GaugeRoutine2,
    .routine3 = &GaugeRoutine3,
    .routine4 = &GaugeRoutine4,
    .routine5 = &GaugeRoutine5,
    .routine6 = &GaugeRoutine6,
    .routine7 = &GaugeRoutine7,
    .reserved0 = nullptr,
    .defaultSize = kGaugeDefaultSize,
    .hostValues0 = {},
    .hostPointers0 = {},
    .callback = &OnPanelService,
    .hostValues1 = {},
    .hostPointers1 = {},
    .guid = kGaugeVariant.Guid,
};
}  // namespace
}  // namespace kvo

extern "C" {
// The table pointer starts null and PanelService follows it unchecked, so no service may be called
// until it has been set.
constinit kvo::ImportTableRecord ImportTable{{{kvo::kImportPanelServices, nullptr}, {0, nullptr}}};

constinit kvo::LinkageRecord Linkage{
    .moduleId = kvo::kLinkageModuleId,
    .moduleStart = &kvo::ModuleStart,
    .moduleStop = &kvo::ModuleStop,
    .reserved = {0, 0},
    .interfaceVersion = kvo::kLinkageInterfaceVersion,
    .gauges = {&kvo::gGaugeHeader, nullptr},
};
}
