// Form encoding (application/x-www-form-urlencoded) of request parameters.
#pragma once

#include <map>
#include <string>

namespace folvane {

// Encodes `params` as name=value pairs joined by "&", sorted by name. A space
// becomes "+", and every byte other than ASCII letters, digits and "-_.~"
// becomes "%" and two upper-case hex digits. No parameters give "".
std::string FormEncode(const std::map<std::string, std::string>& params);

}  // namespace folvane
