/*
 * Turns event records into lever states and renders those states as text. The constructor fixes
 * the event table and the levers from one profile; each accepted record then updates the levers
 * its event moves and reports one change per lever. The line builders look a change's slot up in
 * the monitor they are given, so a change has to be printed with the monitor that produced it.
 */
#include "tools/kvolevers/lever_monitor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gauge/simbus_record.h"

namespace kvolevers {

LeverMonitor::LeverMonitor(const kvo::LeverProfile& profile) : layout_(kvo::LayoutFor(profile)) {
  for (Lever& lever : LeversOf(profile)) levers_.push_back({std::move(lever), std::nullopt, 0});
}

bool LeverMonitor::OnRecord(const void* record, std::uint32_t length, double seconds,
                            std::vector<LeverChange>& changes) {
  // Our client passes each record's true length, so a short one is never
  // read past its end (the gauge's x64 handler does the same).
  if (record == nullptr || length < sizeof(kvo::SimBusEventRecord)) return false;
  kvo::SimBusEventRecord event;
  std::memcpy(&event, record, sizeof event);
  if (event.header.kind != kvo::kRecordKindEvent) return false;
  // Event ids index the layout's Events, so this bound must hold before the lookup below.
  if (event.eventId >= static_cast<std::uint32_t>(layout_.EventCount)) return false;
  const std::uint32_t moved = layout_.Events[event.eventId].Levers;
  for (int slot = 0; slot < layout_.LeverCount && slot < static_cast<int>(levers_.size()); ++slot) {
    // Bit n stands for slot n: a mask of 3 gives slots 0 and 1 the same input and appends two
    // changes.
    if (((moved >> slot) & 1u) == 0) continue;
    MonitoredLever& lever = levers_[slot];
    lever.Axis = event.data;
    lever.Percent = kvo::ConvertLever(event.data, lever.Held.Calibration);
    changes.push_back({seconds, slot, event.data, lever.Percent});
  }
  return true;
}

std::string BarLine(const MonitoredLever& lever, int width) {
  // Three cells at least, so that the centre has one on each side.
  width = std::max(width, 3);
  std::string bar(static_cast<std::size_t>(width), '.');
  const int centre = width / 2;
  if (lever.Axis) {
    const double clamped = std::clamp(static_cast<double>(*lever.Axis), -16383.0, 16383.0);
    // With width 41, axis 8192 gives 24575 / 32766 * 40, rounded to cell 30, so cells 20 to 30 are
    // filled. Input -16384 is clamped and shares cell 0 with -16383.
    const int at = static_cast<int>(std::lround((clamped + 16383.0) / 32766.0 * (width - 1)));
    for (int i = std::min(at, centre); i <= std::max(at, centre); ++i) bar[static_cast<std::size_t>(i)] = '#';
  }
  // Set after the fill, which covers the centre cell too.
  bar[static_cast<std::size_t>(centre)] = '|';
  char numbers[96];
  if (lever.Axis)
    std::snprintf(numbers, sizeof numbers, "  axis %6d  per cent %7.2f", static_cast<int>(*lever.Axis), lever.Percent);
  else
    std::snprintf(numbers, sizeof numbers, "  no input yet");
  std::string name = lever.Held.Name;
  if (name.size() < 11) name.resize(11, ' ');
  return name + "[" + bar + "]" + numbers;
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

std::string PlainLine(const LeverMonitor& monitor, const LeverChange& change) {
  return SecondsText(change.Seconds) + " " + monitor.Levers()[change.Slot].Held.Name +
         " axis=" + std::to_string(change.Axis) + " percent=" + ExactText(change.Percent);
}

std::string CsvLine(const LeverMonitor& monitor, const LeverChange& change) {
  return SecondsText(change.Seconds) + "," + monitor.Levers()[change.Slot].Held.Name + "," +
         std::to_string(change.Axis) + "," + ExactText(change.Percent);
}

}  // namespace kvolevers
