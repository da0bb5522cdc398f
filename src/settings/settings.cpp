#include "settings/settings.h"

#include <cstdio>
#include <cstdlib>

Settings settings;

void reset_settings()
{
    settings = Settings{};
}

void show_settings()
{
    printf("Monitoring directory: %s\n", settings.monitor_dir);
    const IgnoreList& list = settings.ignore_list;
    if (list.present) {
        for (size_t i = 0; i < list.count; ++i)
            printf(i == 0 ? "Ignore iterm list:    %s" : ", %s", list.names[i].get());
        printf("\n");
    }
    printf("Reserved space:       %d MB\n", settings.reserve_mb);
}

int32_t low_32_bits_of(const char* text)
{
    long value = strtol(text, nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}
