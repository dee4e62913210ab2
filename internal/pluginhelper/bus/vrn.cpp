/*
 * Puts the plug-in on the system bus under its own name and asks the plug-in manager for an access
 * token. Registration runs in a fixed order on one connection: reuse or open it, have the daemon
 * reload its configuration, export the plug-in object, then request the name. All those steps draw
 * on a single deadline taken at the start, so a slow step shortens the later ones. Every reply
 * reader checks the reply's type signature before reading, which turns an unexpected answer into
 * an error.
 */
#include "pluginhelper/bus/vrn.hpp"

#include "common/clock.hpp"
#include "common/duration_text.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

#include <cstdint>
#include <cstdlib>

namespace tg
{

const std::string_view kPluginIntrospection = R"(<node>
  <interface name="org.freedesktop.DBus.Peer">
    <method name="GetMachineId">
      <arg direction="out" type="s"/>
    </method>
    <method name="Ping"/>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg name="out" direction="out" type="s"/>
    </method>
  </interface>
</node>
)";

namespace
{

// RequestName flag of the D-Bus specification: when another connection owns the name, the daemon
// answers at once with code 3 instead of placing this one in the queue for it.
constexpr std::uint32_t kDoNotQueue = 4;
constexpr std::uint32_t kPrimaryOwner = 1;

// These two are templates without a time limit. Callers copy one and set the copy's timeout, so
// the shared constants stay unchanged between threads.
const MethodCall kReloadCall{kBusDaemon, kBusDaemonPath, kBusDaemon, kReloadMethod};
const MethodCall kTokenCall{kPluginManager, kTokenObjectPath, kTokenInterface, kTokenMethod};

// Holds only the start and end markers, so the interface exported with it has no methods,
// properties or signals.
const sd_bus_vtable kNoMembers[] = {SD_BUS_VTABLE_START(0), SD_BUS_VTABLE_END};

// Introspect on the plugin object; everything else goes on to normal dispatch
// (the peer methods, the empty interface's unknown-method error).
int onPluginObject(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*retError*/)
{
    // The check gives a positive value only on a match; zero is another message and negative an
    // error, and both are left to the next handler.
    if (sd_bus_message_is_method_call(m, kIntrospectable, kIntrospectMethod) <= 0)
    {
        return 0;
    }
    // sd-bus needs a NUL-terminated string, which a string_view does not promise.
    const std::string doc(kPluginIntrospection);
    const int r = sd_bus_reply_method_return(m, "s", doc.c_str());
    // A positive result tells sd-bus that the message is handled. Returning 0 here would let
    // dispatch go on after the reply was sent.
    return r < 0 ? r : 1;
}

// The connection to register on: current while it stays connected, so that
// an attempt that failed at the reload or the name request does not open a
// second connection on the next try.
Result<std::shared_ptr<BusConnection>> connectionFor(const std::shared_ptr<BusConnection>& current,
                                                     Duration within)
{
    if (current && current->connected())
    {
        return {current, Error()};
    }
    return BusConnection::openSystem(within);
}

// What is left of an attempt's time; an error once nothing is.
Result<Duration> timeLeft(TimePoint deadline, Duration within, std::string_view step)
{
    // With within at 10 s and 4 s already used, 6 s remain for the next step. At exactly 10 s the
    // remainder is zero, which counts as late, so the step is not started with an empty time
    // limit.
    const Duration left = deadline - realClock().now();
    if (left <= Duration::zero())
    {
        return {left, makeError(lineStyle("registration: no time left for", step, "within",
                                          durationText(within)))};
    }
    return {left, Error()};
}

// Builds the error for a reply of the wrong type. The argument 1 asks for the signature of the
// whole message, not of the container being read; a string followed by an unsigned number is
// quoted as "su".
Error signatureError(std::string_view what, sd_bus_message* reply)
{
    const char* sig = sd_bus_message_get_signature(reply, 1);
    std::string quoted = "\"";
    quoted += (sig != nullptr) ? sig : "";
    quoted += '"';
    return makeError(lineStyle(what, "got signature", quoted));
}

// The raw RequestName result code: 1 primary owner, 3 exists, 4 already owner.
Result<std::uint32_t> requestName(BusConnection& conn, const std::string& name, Duration within)
{
    // Stays 0 when the call fails, which is no valid result code, so callers look at the error
    // first.
    std::uint32_t code = 0;
    const Error err = conn.call(
        {kBusDaemon, kBusDaemonPath, kBusDaemon, kRequestNameMethod, within},
        [&](sd_bus_message* m)
        { return sd_bus_message_append(m, "su", name.c_str(), kDoNotQueue); },
        [&](sd_bus_message* reply)
        {
            // The signature test is needed besides the read: reading "u" from a reply of type "us"
            // would succeed and leave the extra string unnoticed.
            if (sd_bus_message_has_signature(reply, "u") <= 0 ||
                sd_bus_message_read(reply, "u", &code) < 0)
            {
                return signatureError("RequestName reply is not one unsigned number:", reply);
            }
            return Error();
        });
    return {code, err};
}

} // namespace

std::string pluginBusName(std::string_view instanceName)
{
    std::string name(kPluginBusNamePrefix);
    name += instanceName;
    return name;
}

// Has to run before a connection is opened, since the address is looked up at that moment;
// connections already open are not affected.
void useSystemBusAddress()
{
    const std::string address = "unix:path=" + fixedPath(kSystemBusSocket);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
}

Error DbusReloadConfig(BusConnection& conn, Duration within)
{
    MethodCall call = kReloadCall;
    call.timeout = within;
    const Error err =
        conn.call(call, {},
                  [](sd_bus_message* reply)
                  {
                      if (sd_bus_message_has_signature(reply, "") <= 0)
                      {
                          return signatureError("ReloadConfig reply carries values:", reply);
                      }
                      return Error();
                  });
    // The failure line is printed here, so DbusWatchdogInit passes this error on without printing
    // it a second time.
    if (err)
    {
        printLine(lineStyle(kReloadFailed, err));
    }
    return err;
}

WatchdogInit DbusWatchdogInit(std::string_view instanceName,
                              const std::shared_ptr<BusConnection>& current, Duration within)
{
    printLine(kRegistrationEnter);
    const std::string busName = pluginBusName(instanceName);
    // Taken before connecting, so that the time spent opening the connection is charged to the
    // attempt as well.
    const TimePoint deadline = realClock().now() + within;

    auto [conn, connErr] = connectionFor(current, within);
    if (connErr)
    {
        printLine(lineStyle(kConnectFailed, connErr, busName));
        // A failed connect is the one outcome without a connection. The later error returns hand
        // conn back, so the caller can pass it in as current next time.
        return {nullptr, connErr};
    }

    auto [reloadWithin, reloadLate] = timeLeft(deadline, within, "ReloadConfig");
    if (reloadLate)
    {
        printLine(lineStyle(kReloadFailed, reloadLate));
        return {conn, reloadLate};
    }
    if (Error err = DbusReloadConfig(*conn, reloadWithin))
    {
        return {conn, err};
    }

    // Export failures (such as a '-' in the instance name, which no interface
    // name may hold) leave the registration to go on without that export.
    (void)conn->exportInterface(kPluginObjectPath, busName, kNoMembers, nullptr);
    (void)conn->exportHandler(kPluginObjectPath, kIntrospectable, &onPluginObject, nullptr);

    // Measured again because the reload has used up part of what was left.
    auto [requestWithin, requestLate] = timeLeft(deadline, within, "RequestName");
    if (requestLate)
    {
        printLine(lineStyle(kNameRequestFailed, busName, requestLate));
        return {conn, requestLate};
    }
    const auto [code, err] = requestName(*conn, busName, requestWithin);
    if (err)
    {
        printLine(lineStyle(kNameRequestFailed, busName, err));
        return {conn, err};
    }
    // A code other than 1 is not treated as an error: 3 and 4 both print the line, and the caller
    // still gets an empty Error.
    if (code != kPrimaryOwner)
    {
        printLine(kNameTaken);
    }
    return {conn, Error()};
}

Result<std::string> GetToken(BusConnection& conn, Duration deadline)
{
    std::string token;
    MethodCall call = kTokenCall;
    call.timeout = deadline;
    const Error err = conn.call(call, {},
                                [&](sd_bus_message* reply)
                                {
                                    const char* text = nullptr;
                                    if (sd_bus_message_has_signature(reply, "s") <= 0 ||
                                        sd_bus_message_read(reply, "s", &text) < 0)
                                    {
                                        // The message quotes the reply's type letters, not its
                                        // content, so a malformed reply does not put token text
                                        // into the printed line.
                                        return signatureError(
                                            "GetHTTPToken reply is not exactly one string:", reply);
                                    }
                                    // The pointer read from the reply refers to memory owned by
                                    // the message, so the text is copied while the reply still
                                    // exists.
                                    token = text;
                                    return Error();
                                });
    if (err)
    {
        printLine(lineStyle(kTokenFailed, err));
        return {std::string(), err};
    }
    return {token, Error()};
}

} // namespace tg
