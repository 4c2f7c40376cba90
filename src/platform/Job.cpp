#include "platform/Job.h"

namespace vela {

Job::~Job() = default;

} // namespace vela
