// The release tool's commands, one source file each, as its dispatch table
// runs them: each returns the tool's exit code.
#pragma once

#include "release_options.h"

namespace release {

int KeygenCommand(const Arguments& args);   // release_keygen.cpp
int PublishCommand(const Arguments& args);  // release_publish.cpp
int VerifyCommand(const Arguments& args);   // release_verify.cpp
int SignCommand(const Arguments& args);     // release_sign.cpp
int CheckCommand(const Arguments& args);    // release_check_command.cpp
int PromoteCommand(const Arguments& args);  // release_promote.cpp
int DoctorCommand(const Arguments& args);   // release_doctor.cpp

}  // namespace release
