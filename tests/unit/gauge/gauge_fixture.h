// Common starting point of the gauge's unit tests: a fresh fake SimBus, the
// fake panel's table 0 stored in ImportTable, the variant's variables known
// to the panel as ids 1 and 2, and both levers back at zero.
#pragma once

#include <gtest/gtest.h>

#include "expected_variant.h"
#include "fake_panel.h"
#include "fake_platform.h"
#include "fake_simbus.h"
#include "gauge/gauge_variant.h"
#include "gauge/lever_state.h"
#include "gauge/module_records.h"

class GaugeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_simbus::Reset();
    fake_panel::Reset();
    fake_platform::Reset();
    ImportTable.entries[0].table = fake_panel::Table(0);
    kvo::Lever(kvo::Engine::One).Reset();
    kvo::Lever(kvo::Engine::Two).Reset();
  }
  void TearDown() override { ImportTable.entries[0].table = nullptr; }

  static kvo::GaugeHeader* Header() { return Linkage.gauges[0]; }
};
