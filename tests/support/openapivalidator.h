// Runs the independent OpenAPI 3.0 validator (tests/openapi, Node.js) on documents the services produce.
#pragma once

#include <string>
#include <vector>

namespace kovira::testing {

// Empty when every document is a valid OpenAPI 3.0 document; otherwise the validator's report. A missing
// node or a missing validator package is a failure too (run scripts/setup.sh), never a silent pass.
std::string ValidateOpenApiFiles(const std::vector<std::string>& APaths);

}  // namespace kovira::testing
