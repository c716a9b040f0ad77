#ifndef _KSTANDIN_LINUX_INIT_H
#define _KSTANDIN_LINUX_INIT_H

#include "../linux/compiler.h"

#define __init
#define __exit
#define __initdata
#define __exitdata
#define __devinit
#define __devexit

#endif
