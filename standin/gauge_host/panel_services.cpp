/*
 * Implements the service table a gauge calls, the named variables behind it and the log of calls.
 * A call enters through a function stored in one of the two tables, which builds a ServiceCall,
 * passes any variable work to the single PanelServices instance and logs it. Both tables work on
 * the same store, so a variable registered through one is found through the other. A variable's id
 * is its position in variables_ plus one, so the order of that vector must not change.
 */
#include "panel_services.h"

#include <charconv>
#include <cstdio>

namespace kvo::host {
namespace {

PanelServices& P() { return PanelServices::Instance(); }

// The element is kept as a plain number and never dereferenced, so a log entry may outlive it.
ServiceCall Call(int table, int entry, kvo::GaugeElement* element = nullptr) {
  ServiceCall c;
  c.table = table;
  c.entry = entry;
  c.element = reinterpret_cast<std::uintptr_t>(element);
  return c;
}

// A plain function pointer cannot tell which slot it was called through, so table and entry are
// template arguments and each slot gets a function of its own.
template <int T, int E>
void KVO_CALL ElementEntry(kvo::GaugeElement* e) {
  P().Log(Call(T, E, e));
}
template <int T>
void KVO_CALL PointerEntry(kvo::GaugeElement* e, std::uintptr_t v) {
  ServiceCall c = Call(T, kServiceRoutine2, e);
  c.argument = v;
  P().Log(std::move(c));
}
template <int T>
void KVO_CALL ValueEntry(kvo::GaugeElement* e, std::uint32_t v) {
  ServiceCall c = Call(T, kServiceRoutine5, e);
  c.argument = v;
  P().Log(std::move(c));
}
template <int T>
std::int32_t KVO_CALL LookupEntry(const char* name) {
  ServiceCall c = Call(T, kServiceLookupVariable);
  // A null name is no name: logged as empty, never stored.
  c.name = name ? name : "";
  // Looked up before logging, so that the log entry holds the answer.
  c.id = name ? P().Lookup(name) : kUnknownVariable;
  P().Log(c);
  return c.id;
}
template <int T>
std::int32_t KVO_CALL RegisterEntry(const char* name) {
  ServiceCall c = Call(T, kServiceRegisterVariable);
  c.name = name ? name : "";
  c.id = name ? P().Register(name) : kUnknownVariable;
  P().Log(c);
  return c.id;
}
template <int T>
std::int32_t KVO_CALL SetEntry(std::int32_t id, double value) {
  ServiceCall c = Call(T, kServiceSetVariable);
  c.id = id;
  c.value = value;
  // Logged before the write, so a listener run by Set already finds this call in Calls; a refused
  // id is logged too.
  P().Log(std::move(c));
  return P().Set(id, value) ? 1 : 0;
}

// Lets functions of different signatures share one slot type; a caller has to cast back to the
// true signature before calling.
template <class F>
PanelServiceEntry Untyped(F f) {
  return reinterpret_cast<PanelServiceEntry>(f);
}

template <int T>
void Fill(PanelServiceTable& t) {
  // Entries not assigned below stay zero.
  t = {};
  t.entries[kServiceRoutine1] = Untyped(&ElementEntry<T, kServiceRoutine1>);
  t.entries[kServiceRoutine2] = Untyped(&PointerEntry<T>);
  t.entries[kServiceRoutine3] = Untyped(&ElementEntry<T, kServiceRoutine3>);
  t.entries[kServiceRoutine4] = Untyped(&ElementEntry<T, kServiceRoutine4>);
  t.entries[kServiceRoutine5] = Untyped(&ValueEntry<T>);
  t.entries[kServiceRoutine6] = Untyped(&ElementEntry<T, kServiceRoutine6>);
  t.entries[kServiceUnused26] = Untyped(&ElementEntry<T, kServiceUnused26>);
  t.entries[kServiceRoutine7] = Untyped(&ElementEntry<T, kServiceRoutine7>);
  t.entries[kServiceLookupVariable] = Untyped(&LookupEntry<T>);
  t.entries[kServiceRegisterVariable] = Untyped(&RegisterEntry<T>);
  t.entries[kServiceSetVariable] = Untyped(&SetEntry<T>);
}

}  // namespace

std::string ValueText(double value) {
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308.
  // to_chars writes no terminator, hence the end pointer.
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string RoundedText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

PanelServices& PanelServices::Instance() {
  static PanelServices instance;
  return instance;
}

PanelServices::PanelServices() {
  Fill<0>(tables_[0]);
  Fill<1>(tables_[1]);
}

PanelServiceTable* PanelServices::Table(int which) { return &tables_[which == 0 ? 0 : 1]; }

// The tables stay as they are, so pointers from Table remain good, but ids start again at 1 and
// those handed out earlier lose their meaning.
void PanelServices::Reset() {
  variables_.clear();
  calls_.clear();
  listener_ = nullptr;
  write_listener_ = nullptr;
}

const PanelServices::Variable* PanelServices::Find(std::string_view name) const {
  for (const auto& v : variables_) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

std::int32_t PanelServices::Register(std::string_view name) {
  if (const std::int32_t id = Lookup(name); id != kUnknownVariable) return id;
  variables_.push_back({std::string(name)});
  // The size after the push is the new id: the first variable gets 1.
  return static_cast<std::int32_t>(variables_.size());
}

std::int32_t PanelServices::Lookup(std::string_view name) const {
  for (std::size_t i = 0; i < variables_.size(); ++i) {
    if (variables_[i].name == name) return static_cast<std::int32_t>(i + 1);
  }
  return kUnknownVariable;
}

bool PanelServices::Set(std::int32_t id, double value) {
  // Also turns away kUnknownVariable, which a failed look-up hands back.
  if (id < 1 || static_cast<std::size_t>(id) > variables_.size()) return false;
  Variable& v = variables_[static_cast<std::size_t>(id - 1)];
  // A new variable already holds 0, so the writes test is what reports a first write of 0. Writing
  // 5, 5, 6 gives two changes and three writes.
  const bool changed = v.writes == 0 || v.value != value;
  v.value = value;
  ++v.writes;
  if (changed && listener_) listener_(v.name, value);
  if (write_listener_) write_listener_(v.name, value);
  return true;
}

std::optional<double> PanelServices::Value(std::string_view name) const {
  if (const Variable* v = Find(name)) return v->value;
  return std::nullopt;
}

std::uint64_t PanelServices::Writes(std::string_view name) const {
  const Variable* v = Find(name);
  return v ? v->writes : 0;
}

std::vector<std::string> PanelServices::Names() const {
  std::vector<std::string> names;
  for (const auto& v : variables_) names.push_back(v.name);
  return names;
}

}  // namespace kvo::host
