// The line list as the front end manages it: import, validation queue, edits, exports, files.
#include "app/app.hpp"
#include "app/methods.hpp"

namespace velk::app {

void RegisterLineMethods(MethodTable&, App&) {}

}  // namespace velk::app
