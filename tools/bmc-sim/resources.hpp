#pragma once
// The Redfish resources of the simulated controller, in the shape of the DMTF
// schemas, built from the host model; and "$select".

#include "model.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace tg::bmcsim
{

// The service root (served without a token).
std::string serviceRoot();
// The resource at path, or nullopt when there is none.
std::optional<boost::json::object> resourceBody(HostModel& host, const std::string& path);
// Only the members named in the comma-separated list, with the resource's
// "@odata." members. A name with dots or slashes names a nested member
// ("Thresholds.UpperCritical.Reading"); on a manager's attribute registry the
// names are attribute names, kept inside "Attributes".
boost::json::object select(const boost::json::object& resource, const std::string& list);

} // namespace tg::bmcsim
