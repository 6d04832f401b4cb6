#include "cpu_profile.h"

namespace fgload {

void startCpuProfile(int) {}
void stopCpuProfile() {}

}  // namespace fgload
