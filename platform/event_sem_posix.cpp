// Event semaphores on POSIX named semaphores. (to be written)
#include "event_sem.hpp"
