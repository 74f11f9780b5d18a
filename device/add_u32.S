// zel_stack_add_u32: the 32-bit wrapping sum of two words.
//   m2  output address
//   m3  first input address
//   m4  second input address
//   returns through m10; clobbers m5 and m6 (m2 to m4 are kept).

        .text
        .globl zel_stack_add_u32
        .type zel_stack_add_u32, @function
zel_stack_add_u32:
        ld32 m5, m3, 0
        ld32 m6, m4, 0
        add m5, m5, m6
        st32 m5, m2, 0
        br m10
        .size zel_stack_add_u32, . - zel_stack_add_u32
