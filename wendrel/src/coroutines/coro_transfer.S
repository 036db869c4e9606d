/* Machine-context switch of the pooler's coroutines (x86-64 System V).
 *
 * coro_transfer(from, to): pushes the registers a called function must
 * preserve, stores the stack pointer into *from, loads it from *to, pops the
 * same registers from that stack and continues at the address found above
 * them.  Nothing else is saved: no signal mask, no floating-point control
 * words (the pooler never changes either).  The return goes through a plain
 * jump so that the processor's return-address predictions are not unbalanced
 * by the stack change.
 */
    .text
    .globl coro_transfer
    .type coro_transfer, @function
    .p2align 4
coro_transfer:
    .cfi_startproc
    endbr64
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq (%rsi), %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    popq %rcx
    jmpq *%rcx
    .cfi_endproc
    .size coro_transfer, .-coro_transfer

/* No executable stack for the library that contains this file. */
    .section .note.GNU-stack,"",@progbits
