// Runs the configuration endpoint task as a process of its own, the way the
// service starts it: thermal-guard-config-runner INSTANCE.

#include "pluginhelper/config/config.hpp"

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        return 2;
    }
    tg::ConfigReader(argv[1], tg::kPluginId);
}
