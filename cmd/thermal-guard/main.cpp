// thermal-guard: forces the host off when a CPU stays at or above its
// shutdown temperature for the dwell time.
//
// Start-up, in this order: logger threshold; the configuration endpoint on a
// task of its own; bus registration (retried every 60 s); the first token;
// the management client; the two platform gates (exit status 255); the CPU
// facts; then the monitoring loop, for ever.

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "httpclient/https_unix_client.hpp"
#include "httpclient/messages.hpp"
#include "mgmt/token_provider.hpp"
#include "pluginhelper/bus/bus_session.hpp"
#include "pluginhelper/bus/vrn.hpp"
#include "pluginhelper/config/config.hpp"
#include "pluginhelper/config/shutdown_log.hpp"
#include "protection/controller.hpp"
#include "protection/protection.hpp"
#include "protection/settings.hpp"
#include "startup/messages.hpp"
#include "startup/startup.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace
{

constexpr const char* kVersion = "thermal-guard 0.1.0";
constexpr const char* kUsage = "usage: thermal-guard INSTANCE\n"
                               "  INSTANCE  the plug-in's instance name (names the endpoint "
                               "socket's directory and ends the bus name)";

// Log lines are written unbuffered, so nothing is lost; no other clean-up runs.
[[noreturn]] void exitNow(int status)
{
    std::_Exit(status);
}

void applyLogLevelSetting()
{
    tg::setLogLevel(tg::LogLevel::error);
    if (const char* s = std::getenv("THERMAL_GUARD_LOG_LEVEL"); s != nullptr && *s != '\0')
    {
        tg::LogLevel level{};
        if (tg::parseLogLevel(s, level))
        {
            tg::setLogLevel(level);
        }
        else
        {
            tg::logWarn(std::string("unknown THERMAL_GUARD_LOG_LEVEL ") + s + ", keeping error");
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A log reader that goes away (a restarted collector) must not end
    // protection: the write fails and the line is dropped instead.
    std::signal(SIGPIPE, SIG_IGN);
    applyLogLevelSetting();

    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    {
        tg::printLine(kUsage);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
    {
        tg::printLine(kVersion);
        return 0;
    }
    if (argc != 2 || !tg::isValidInstanceName(argv[1]))
    {
        std::fputs(kUsage, stderr);
        std::fputs("\n", stderr);
        return 2;
    }
    const std::string instance = argv[1];

    // Written once, here, before any other thread starts; registration and
    // every later connection read it.
    tg::useSystemBusAddress();

    tg::logInfo(tg::kLaunchingEndpoint);
    // The endpoint never returns; it ends the process itself when it cannot
    // serve. No other path leaves main, so the thread is never joined.
    std::thread endpoint([instance] { tg::ConfigReader(instance, tg::kPluginId); });

    // The session owns the bus connection: it registers here, and again by
    // itself after the bus daemon restarts (which ends our connection, name
    // and object). The rest of the service reaches the bus only through it.
    tg::BusSession session(instance, tg::realClock());
    tg::retryUntilRegistered([&session]() { return session.registerNow(); }, tg::realClock());

    tg::BusTokenProvider provider([&session]() { return session.token(); });
    const tg::TokenProvider token = [&provider](bool refresh) { return provider(refresh); };
    token(true);

    auto [client, clientErr] =
        tg::HttpsUnixClient::create(tg::fixedPath(tg::kControllerSocket), tg::caFile());
    if (clientErr)
    {
        tg::logError("cannot use the controller's trust anchors " + tg::caFile() + ": " +
                     clientErr.text());
        exitNow(1);
    }

    if (!tg::isLiquidCoolingCapable(*client, token))
    {
        tg::logError(tg::kNotLiquidCoolingCapable);
        exitNow(255);
    }
    if (tg::isThermalShutdownCapable(*client, token))
    {
        tg::logError(tg::kThermalShutdownCapable);
        exitNow(255);
    }

    const tg::CpuFacts facts = tg::learnCpuFacts(*client, token);

    tg::RedfishController controller(*client, token);
    tg::ProtectionSettings settings(
        controller,
        [](std::string_view section, std::string_view key)
        { return tg::GetConfigValue(std::string(section), std::string(key)); },
        tg::realClock(), facts.manufacturer, facts.baseThreshold);
    tg::runProtection(*client, token, controller, settings, facts.count, tg::realClock(),
                      [](const tg::ShutdownRecord& record)
                      {
                          if (tg::Error err = tg::shutdownLog().add(record))
                          {
                              tg::printLine("Unable to save the shutdown record: " + err.text());
                          }
                      });
}
