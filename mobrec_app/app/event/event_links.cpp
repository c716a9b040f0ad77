// event_links - weak stand-ins of the other modules' entry points that the
// event module calls (see event_links.h).  Remove a stand-in when its module
// lands; every module of event_links.h is there now.
#include "event_links.h"
