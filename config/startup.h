// The configuration layer's start-up.
//
// startup() connects the layers below to this one: it installs the monitor's reader of
// "platform_monitor", so that the first monitor channel starts with the configured
// channels switched on. A program calls it first thing in main(), before any channel
// is used; the configuration store calls it too when it is created, so a program that
// forgets it still gets the setting once it reads its first parameter.
//
// Thread safety: any thread, any number of times.
#pragma once

namespace VConfig {

void startup();

}  // namespace VConfig
