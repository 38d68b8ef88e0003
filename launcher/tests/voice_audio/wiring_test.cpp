// The audio threads' channels as the hub uses them.
#include <gtest/gtest.h>

#include "../voice/voice_fakes.hpp"
#include "voice/net/hub.hpp"

namespace krvn::voice {
namespace {

TEST(AudioWiring, TheEndOfASessionClearsTheMixersSpeakers) {
  auto hub = std::make_shared<VoiceHub>(std::make_shared<test::FakeProvider>());
  hub->end_session();
  auto cmd = hub->mixer_control->try_receive();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->kind, audio::MixerControl::Kind::ClearSpeakers);
}

TEST(AudioWiring, ADeviceListIsAskedOfTheDeviceThreadAndAnsweredOnce) {
  auto hub = std::make_shared<VoiceHub>(std::make_shared<test::FakeProvider>());
  hub->request_devices();
  auto cmd = hub->devices->try_receive();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->kind, DeviceCommand::Kind::ListDevices);
  ASSERT_TRUE(cmd->reply);
  // Without a game connection the answer is dropped; a second answer is ignored.
  cmd->reply(DeviceList{{"Mic"}, "Mic"});
  cmd->reply(DeviceList{});
}

}  // namespace
}  // namespace krvn::voice
