#ifndef _KSTANDIN_LINUX_INTERRUPT_H
#define _KSTANDIN_LINUX_INTERRUPT_H

#include "../linux/hardirq.h"
#include "../linux/irqflags.h"

#endif
