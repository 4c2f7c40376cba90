#pragma once

// The system's own types that some libraries' headers name without including what declares them:
// none here.
