/*
 * Sets, clears, flips and tests single bits in an array of unsigned long. BIT_WORD picks the word
 * and BIT_MASK the bit inside it; the atomic forms apply one sequentially consistent operation to
 * that word, while the double-underscore forms do a plain read, change and write.
 */
#ifndef _KSTANDIN_LINUX_BITOPS_H
#define _KSTANDIN_LINUX_BITOPS_H

#include "../linux/types.h"

#define BITS_PER_LONG (8 * (int)sizeof(long))
#define BIT(nr) (1UL << (nr))
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
/* With 32-bit longs, bit 37 is in word 1 and its mask is 1UL << 5. */
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)

/* Atomic bit operations on a word array. */
static inline void set_bit(int nr, volatile unsigned long *addr)
{
    __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
static inline void clear_bit(int nr, volatile unsigned long *addr)
{
    __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
static inline void change_bit(int nr, volatile unsigned long *addr)
{
    __atomic_fetch_xor(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
static inline int test_and_set_bit(int nr, volatile unsigned long *addr)
{
    /* The fetch returns the word as it was before the OR, so among racing callers just one sees 0. */
    return (__atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr)) != 0;
}
static inline int test_and_clear_bit(int nr, volatile unsigned long *addr)
{
    return (__atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr)) != 0;
}
static inline int test_bit(int nr, const volatile unsigned long *addr)
{
    return (__atomic_load_n(addr + BIT_WORD(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr)) != 0;
}
/* Non-atomic forms. */
static inline void __set_bit(int nr, volatile unsigned long *addr) { addr[BIT_WORD(nr)] |= BIT_MASK(nr); }
/* Callers must keep other writers of the same word out, or a change to a neighbouring bit can be
   lost. */
static inline void __clear_bit(int nr, volatile unsigned long *addr) { addr[BIT_WORD(nr)] &= ~BIT_MASK(nr); }

#endif
