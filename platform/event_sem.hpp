// Named event semaphores shared between processes. (to be written)
#pragma once
