#include "settings/settings.h"

#include <cstdlib>

#include "support/output.h"

Settings settings;

void reset_settings()
{
    settings = Settings{};
}

void show_settings()
{
    say("Monitoring directory: %s\n", Printable(settings.monitor_dir).c_str());
    const IgnoreList& list = settings.ignore_list;
    if (list.present) {
        for (size_t i = 0; i < list.count; ++i)
            say(i == 0 ? "Ignore iterm list:    %s" : ", %s", Printable(list.names[i].get()).c_str());
        say("\n");
    }
    say("Reserved space:       %d MB\n", settings.reserve_mb);
}

int32_t low_32_bits_of(const char* text)
{
    // 64 bits on every processor: a 32-bit long would saturate where the
    // number is meant to wrap.
    long long value = strtoll(text, nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}
