#pragma once
// The names of this platform's facilities as the user reads them: each build shows the words of
// the mechanism it really uses (the packet filter, the login that starts the program).

#include <string_view>

namespace velk::platform {

struct FacilityWords {
  std::string_view transparentTitle;  // the transparent-TCP switch
  std::string_view autostartHint;     // under the start-at-login switch
  std::string_view stopToChange;      // why the transparent switch is disabled while running
  std::string_view componentsMissing; // prefix of the refusal to turn the switch on without them
  // Status of the transparent-TCP components, first matching condition wins.
  std::string_view filterMissing;
  std::string_view controllerMissing;
  std::string_view packageMissing;
  std::string_view serviceAbsent;
  std::string_view serviceStopped;
  std::string_view serviceRunning;
};

const FacilityWords& Facility();

}  // namespace velk::platform
