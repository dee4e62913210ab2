// DMTF-shaped payloads of the simulated controller.
#include "resources.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <regex>

namespace tg::bmcsim
{
namespace
{

// Builds Redfish JSON from the state of the host model and narrows it to chosen members.
// resourceBody() picks a builder by path and returns a fresh object, or nothing when the path or
// the CPU or manager it names is unknown. select() works on such an object without its path and
// knows an attribute registry by its "Attributes" object. These two constants go into the ids the
// builders emit, while the patterns in resourceBody() spell the same paths again, so both must
// change together.
constexpr const char* kChassis = "/redfish/v1/Chassis/System.Embedded.1";
constexpr const char* kSystem = "/redfish/v1/Systems/System.Embedded.1";

// The decimal number matched by a regex group of at most three digits.
int smallNumber(const std::ssub_match& digits)
{
    int n = 0;
    const std::string text = digits.str();
    // The result is not checked because the patterns pass one to three digits, which can neither
    // fail nor overflow an int; "007" gives 7.
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

// A reading rounded to a tenth; whole numbers go out without a fraction.
boost::json::value readingValue(double v)
{
    // 45.26 becomes 453 tenths and goes out as 45.3, while 59.96 becomes 600 tenths and goes out
    // as the integer 60.
    const double r = std::round(v * 10.0) / 10.0;
    // The bound keeps the cast inside the range of int64; larger values stay doubles.
    if (r == std::floor(r) && std::fabs(r) < 1e15)
    {
        return boost::json::value(static_cast<std::int64_t>(r));
    }
    return boost::json::value(r);
}

boost::json::object sensor(HostModel& host, int cpu)
{
    const std::string id = "CPU" + std::to_string(cpu) + "Temp";
    // Read once so that both thresholds agree: a critical value of 100 gives UpperCaution 95.
    const double critical = host.upperCritical();
    return {
        {"@odata.id", std::string(kChassis) + "/Sensors/" + id},
        {"@odata.type", "#Sensor.v1_7_0.Sensor"},
        {"Id", id},
        {"Name", "CPU" + std::to_string(cpu) + " Temp"},
        {"Reading", readingValue(host.reading(cpu))},
        {"ReadingType", "Temperature"},
        {"ReadingUnits", "Cel"},
        {"ReadingRangeMin", 0},
        {"ReadingRangeMax", 125},
        {"PhysicalContext", "CPU"},
        {"Status", {{"State", "Enabled"}, {"Health", "OK"}}},
        {"Thresholds",
         {{"UpperCaution", {{"Reading", readingValue(critical - 5)}}},
          {"UpperCritical", {{"Reading", readingValue(critical)}}}}},
    };
}

boost::json::object processor(HostModel& host, int cpu)
{
    const std::string id = "CPU.Socket." + std::to_string(cpu);
    return {
        {"@odata.id", std::string(kSystem) + "/Processors/" + id},
        {"@odata.type", "#Processor.v1_18_0.Processor"},
        {"Id", id},
        {"Name", "CPU " + std::to_string(cpu)},
        {"ProcessorType", "CPU"},
        {"ProcessorArchitecture", "x86"},
        {"InstructionSet", "x86-64"},
        {"Manufacturer", host.manufacturer()},
        {"Model", host.manufacturer() + " simulated processor"},
        {"Socket", "CPU " + std::to_string(cpu)},
        {"TotalCores", 32},
        {"TotalThreads", 64},
        {"Status", {{"State", "Enabled"}, {"Health", "OK"}}},
    };
}

boost::json::object system(HostModel& host)
{
    // Power shows only in PowerState; the Status members stay Enabled and OK while the host is
    // off.
    const bool on = host.poweredOn();
    return {
        {"@odata.id", kSystem},
        {"@odata.type", "#ComputerSystem.v1_20_0.ComputerSystem"},
        {"Id", "System.Embedded.1"},
        {"Name", "System"},
        {"SystemType", "Physical"},
        {"PowerState", on ? "On" : "Off"},
        {"ProcessorSummary",
         {{"Count", host.cpuCount()},
          {"Model", host.manufacturer() + " simulated processor"},
          {"Status", {{"State", "Enabled"}, {"Health", "OK"}}}}},
        {"Status", {{"State", "Enabled"}, {"Health", "OK"}}},
        {"Actions",
         {{"#ComputerSystem.Reset",
           {{"target", std::string(kSystem) + "/Actions/ComputerSystem.Reset"},
            {"ResetType@Redfish.AllowableValues",
             boost::json::array{"On", "ForceOff", "GracefulShutdown", "ForceOn"}}}}}},
    };
}

boost::json::object managerAttributes(HostModel& host, const std::string& manager)
{
    boost::json::object attrs;
    for (const auto& [k, v] : host.attributes(manager))
    {
        // A dotted attribute name stays one flat key, which is why select() does not split names
        // on a registry.
        attrs[k] = v;
    }
    return {
        {"@odata.id", "/redfish/v1/Managers/" + manager + "/Attributes"},
        {"@odata.type", "#OrloAttributes.v1_0_0.OrloAttributes"},
        {"Id", "Attributes"},
        {"Name", "Manager attributes"},
        {"Attributes", std::move(attrs)},
    };
}

// Copies the member at the dotted path from src into dst, creating objects.
void copyPath(const boost::json::object& src, boost::json::object& dst,
              const std::vector<std::string>& path, std::size_t at)
{
    // A missing member copies nothing, but parents already created stay: "Thresholds.Nope" leaves
    // an empty "Thresholds" in dst.
    const auto* v = src.if_contains(path[at]);
    if (v == nullptr)
    {
        return;
    }
    // A path that goes on below a plain value, such as "Name.X", copies nothing.
    if (at + 1 == path.size() || !v->is_object())
    {
        if (at + 1 == path.size())
        {
            dst[path[at]] = *v;
        }
        return;
    }
    // An object left by an earlier name is reused, so "Thresholds.UpperCaution" and
    // "Thresholds.UpperCritical" end up side by side. A new key starts as null and is turned into
    // an object.
    auto& child = dst[path[at]];
    if (!child.is_object())
    {
        child = boost::json::object{};
    }
    copyPath(v->get_object(), child.get_object(), path, at + 1);
}

std::vector<std::string> splitOn(const std::string& s, const std::string& seps)
{
    // Starting with one empty piece means the result is never empty, so copyPath() can read its
    // first element. "a,,b" gives "a", "" and "b".
    std::vector<std::string> out(1);
    for (char c : s)
    {
        if (seps.find(c) != std::string::npos)
        {
            out.emplace_back();
        }
        else
        {
            out.back() += c;
        }
    }
    return out;
}

} // namespace

std::string serviceRoot()
{
    return boost::json::serialize(boost::json::object{
        {"@odata.id", "/redfish/v1"},
        {"@odata.type", "#ServiceRoot.v1_15_0.ServiceRoot"},
        {"Id", "RootService"},
        {"Name", "Root Service"},
        {"RedfishVersion", "1.17.0"},
        {"Systems", {{"@odata.id", "/redfish/v1/Systems"}}},
        {"Chassis", {{"@odata.id", "/redfish/v1/Chassis"}}},
        {"Managers", {{"@odata.id", "/redfish/v1/Managers"}}},
        {"EventService", {{"@odata.id", "/redfish/v1/EventService"}}},
    });
}

std::optional<boost::json::object> resourceBody(HostModel& host, const std::string& path)
{
    static const std::regex sensorRe(
        R"(/redfish/v1/Chassis/System\.Embedded\.1/Sensors/CPU([0-9]{1,3})Temp)");
    static const std::regex processorRe(
        R"(/redfish/v1/Systems/System\.Embedded\.1/Processors/CPU\.Socket\.([0-9]{1,3}))");
    static const std::regex attributesRe(R"(/redfish/v1/Managers/([A-Za-z.0-9]+)/Attributes)");
    std::smatch m;
    // regex_match needs the whole path to fit, so a trailing slash finds nothing. A well-formed
    // path for an absent CPU falls through the other tests to nullopt.
    if (std::regex_match(path, m, sensorRe) && host.hasCpu(smallNumber(m[1])))
    {
        return sensor(host, smallNumber(m[1]));
    }
    if (std::regex_match(path, m, processorRe) && host.hasCpu(smallNumber(m[1])))
    {
        return processor(host, smallNumber(m[1]));
    }
    if (std::regex_match(path, m, attributesRe) && host.hasManager(m[1].str()))
    {
        return managerAttributes(host, m[1].str());
    }
    if (path == kSystem)
    {
        return system(host);
    }
    return std::nullopt;
}

boost::json::object select(const boost::json::object& resource, const std::string& list)
{
    boost::json::object out;
    for (const auto& kv : resource)
    {
        // These are copied whatever the list says. Naming "@odata.id" in it adds nothing, since
        // the name would be split at its dot.
        if (kv.key().starts_with("@odata."))
        {
            out[kv.key()] = kv.value();
        }
    }
    const auto* attrs = resource.if_contains("Attributes");
    const bool registry = attrs != nullptr && attrs->is_object();
    for (const auto& name : splitOn(list, ","))
    {
        if (name.empty())
        {
            continue;
        }
        // On a registry even "Id" is looked up as an attribute name. Only "Attributes" itself
        // takes the path below, which copies the whole object.
        if (registry && name != "Attributes")
        {
            const auto* v = attrs->get_object().if_contains(name);
            // Created before the lookup result is used, so a list of unknown attribute names still
            // yields an empty "Attributes" object.
            auto& dst = out["Attributes"];
            if (!dst.is_object())
            {
                dst = boost::json::object{};
            }
            if (v != nullptr)
            {
                dst.get_object()[name] = *v;
            }
            continue;
        }
        copyPath(resource, out, splitOn(name, "./"), 0);
    }
    return out;
}

} // namespace tg::bmcsim
