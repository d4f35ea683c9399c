#pragma once

#include <cstddef>

// Appends text and numbers to a caller's buffer and stops at its end; nothing here allocates
// or locks, so crash handlers format with it.
struct BufferWriter {
    char* out;
    std::size_t size;
    std::size_t used = 0;

    void add(const char* text)
    {
        for (; *text && used < size; ++text)
            out[used++] = *text;
    }

    // "0x" and the hexadecimal digits of value, lower-case, without leading zeros.
    void hex(unsigned long long value)
    {
        char digits[16];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0 && count < 16);
        add("0x");
        while (count > 0 && used < size)
            out[used++] = digits[--count];
    }

    // "0x" and eight upper-case hexadecimal digits.
    void hex32(unsigned long value)
    {
        add("0x");
        for (int shift = 28; shift >= 0 && used < size; shift -= 4)
            out[used++] = "0123456789ABCDEF"[(value >> shift) & 0xF];
    }

    // A decimal number, zero-padded to width digits.
    void number(long long value, int width = 1)
    {
        char digits[24];
        int count = 0;
        const bool negative = value < 0;
        unsigned long long rest =
            negative ? 0ULL - (unsigned long long)value : (unsigned long long)value;
        do {
            digits[count++] = char('0' + rest % 10);
            rest /= 10;
        } while (rest != 0 && count < int(sizeof digits));
        while (count < width && count < int(sizeof digits))
            digits[count++] = '0';
        if (negative)
            add("-");
        while (count > 0 && used < size)
            out[used++] = digits[--count];
    }
};
