// The checks a panel host makes on a gauge module's two export records before
// it calls anything in it. Portable.
#pragma once

#include <string>

#include "gauge/host_records.h"

namespace kvo::host {

// Empty when the records describe a usable module with one gauge; otherwise
// what is wrong, in a sentence.
std::string CheckExportRecords(const kvo::ImportTableRecord* imports, const kvo::LinkageRecord* linkage);

}  // namespace kvo::host
