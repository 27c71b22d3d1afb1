// The doctor's findings as text for a person, or as one JSON document whose
// fields stay stable for scripts.
#pragma once

#include <string>

#include "release_doctor_verdict.h"

namespace release {

std::string DoctorText(const DoctorFindings& findings);
std::string DoctorJson(const DoctorFindings& findings);

}  // namespace release
