// The whole launcher on the headless backend, offline mock on, in a fresh home; the context can
// be adjusted before start (a second window, a shorter show fallback).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/app.hpp"
#include "core/context.hpp"
#include "shell/headless.hpp"
#include "testing/temp_home.hpp"

namespace krvn {

class LauncherPage : public ::testing::Test {
 protected:
  void start(const std::function<void(shell::AppContext&)>& adjust = {},
             shell::HeadlessOptions options = {}) {
    home_.set_env("MOCK_API", "1");
    home_.set_env("MOCK_CDN", std::nullopt);
    home_.set_env("KRVN_LOG", std::nullopt);
    home_.set_env("KRVN_API_BASE", "http://127.0.0.1:9/launcher/api/v1/");
    shell::AppContext context = app_context(embedded_assets());
    if (adjust) adjust(context);
    auto started = shell::HeadlessApp::start(make_builder(), std::move(context), options);
    ASSERT_TRUE(started.has_value()) << started.error();
    app_ = std::move(*started);
  }

  testing::TempHome home_;
  std::unique_ptr<shell::HeadlessApp> app_;
};

}  // namespace krvn
