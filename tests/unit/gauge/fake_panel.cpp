#include "fake_panel.h"

#include <cstdio>

namespace fake_panel {
namespace {
kvo::PanelServiceTable gTables[2];
std::vector<Call> gCalls;
std::vector<Write> gWrites;
std::map<std::string, std::int32_t> gIds;

template <int T, int E>
void KVO_CALL ElementEntry(kvo::GaugeElement* e) {
  gCalls.push_back({T, E, "", reinterpret_cast<std::uintptr_t>(e), 0});
}
template <int T>
void KVO_CALL PointerEntry(kvo::GaugeElement* e, std::uintptr_t v) {
  gCalls.push_back({T, kvo::kServiceRoutine2, "", reinterpret_cast<std::uintptr_t>(e), v});
}
template <int T>
void KVO_CALL ValueEntry(kvo::GaugeElement* e, std::uint32_t v) {
  gCalls.push_back({T, kvo::kServiceRoutine5, "", reinterpret_cast<std::uintptr_t>(e), v});
}
template <int T>
std::int32_t KVO_CALL Lookup(const char* name) {
  gCalls.push_back({T, kvo::kServiceLookupVariable, name});
  const auto it = gIds.find(name);
  return it == gIds.end() ? -1 : it->second;
}
template <int T>
std::int32_t KVO_CALL Register(const char* name) {
  gCalls.push_back({T, kvo::kServiceRegisterVariable, name});
  return 0;
}
template <int T>
std::int32_t KVO_CALL Set(std::int32_t id, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%d=%.17g", id, value);
  gCalls.push_back({T, kvo::kServiceSetVariable, text});
  gWrites.push_back({id, value});
  return 0;
}

template <class F>
kvo::PanelServiceEntry Untyped(F f) {
  return reinterpret_cast<kvo::PanelServiceEntry>(f);
}

template <int T>
void Fill(kvo::PanelServiceTable& t) {
  t = {};
  t.entries[kvo::kServiceRoutine1] = Untyped(&ElementEntry<T, kvo::kServiceRoutine1>);
  t.entries[kvo::kServiceRoutine2] = Untyped(&PointerEntry<T>);
  t.entries[kvo::kServiceRoutine3] = Untyped(&ElementEntry<T, kvo::kServiceRoutine3>);
  t.entries[kvo::kServiceRoutine4] = Untyped(&ElementEntry<T, kvo::kServiceRoutine4>);
  t.entries[kvo::kServiceRoutine5] = Untyped(&ValueEntry<T>);
  t.entries[kvo::kServiceRoutine6] = Untyped(&ElementEntry<T, kvo::kServiceRoutine6>);
  t.entries[kvo::kServiceUnused26] = Untyped(&ElementEntry<T, kvo::kServiceUnused26>);
  t.entries[kvo::kServiceRoutine7] = Untyped(&ElementEntry<T, kvo::kServiceRoutine7>);
  t.entries[kvo::kServiceLookupVariable] = Untyped(&Lookup<T>);
  t.entries[kvo::kServiceRegisterVariable] = Untyped(&Register<T>);
  t.entries[kvo::kServiceSetVariable] = Untyped(&Set<T>);
}
}  // namespace

void Reset() {
  Fill<0>(gTables[0]);
  Fill<1>(gTables[1]);
  gCalls.clear();
  gWrites.clear();
  gIds.clear();
}

kvo::PanelServiceTable* Table(int which) { return &gTables[which]; }
std::vector<Call>& Calls() { return gCalls; }
std::vector<Write>& Writes() { return gWrites; }
std::map<std::string, std::int32_t>& Ids() { return gIds; }

std::vector<std::string> CallTexts() {
  std::vector<std::string> out;
  for (const auto& c : gCalls) {
    out.push_back(std::to_string(c.table) + ":" + std::to_string(c.entry) + ":" + c.text);
  }
  return out;
}

}  // namespace fake_panel
