// The static tile runtime of the simulated card.
//
// Linked once at 0x4C010 and copied into every tile, with the setzi words at the
// patch labels rewritten per tile. The start routine lies at the first byte of
// the image: the card starts every tile's supervisor at 0x4C010. Every other
// routine is called by the generated tile program and returns through the
// register its call names. Each routine's own comment gives its contract; in
// short:
//   routine                             in                         return  clobbers
//   zel_stack_static_start              (card start)               never   m1, m5; sets m15
//   zel_stack_static_worker_barrier     -                          m7      -
//   zel_stack_static_host_run           m2, m3, m4                 m9      m1-m3, m5, m6, m10-m12, m14
//   zel_stack_static_repeat_call        m2, m3                     m9      m1, m2, m10, m12, m14
//   zel_stack_static_sample_cycle       m2                         m10     m1, m5
//   zel_stack_static_sample_cycle_next  -                          m10     m1, m5, m6
//   zel_stack_static_complete           (entered by `br m0`)       never   m1, m5
// Routines that call a phase or follower program also lose whatever that
// program clobbers. With ZEL_STACK_TRACE_MILESTONES every routine that records
// a milestone also clobbers m11, m13 and m14. No routine but the start routine
// writes m15, which carries the worker sync context base into the generated
// program.
//
// Build flags:
//   ZEL_STACK_TRACE_MILESTONES    store progress words at the completion word + 4
//   ZEL_STACK_TRAP_AFTER_RECEIVE  stop at a trap right after the first exchange
//                                 that the tile takes part in

// Tile-local values kept by the start routine (offsets into
// zel_stack_static_state).
#define STATE_COMPLETION 0
#define STATE_WORKER_BASE 4
#define STATE_PRNG_SEED_BASE 8
#define STATE_WORKER_SYNC_CONTEXT 12
#define STATE_HOST_PHASES 16

// Descriptor row of a host phase (seven words).
#define ROW_PROGRAM 0
#define ROW_COPY_DESTINATION 4
#define ROW_STAGING_ADDRESS 8
#define ROW_STAGED_WORDS 12
#define ROW_PACKET_DESTINATION 16
#define ROW_PACKET_SOURCE 20
#define ROW_PACKET_WORDS 24
#define ROW_BYTES 28

// Host run state (8 bytes): active phases finished, row being run.
#define RUN_PHASES 0
#define RUN_ROW 4

// Trap codes.
#define TRAP_COMPLETE 0
#define TRAP_AFTER_RECEIVE 1

// Milestones stored at the completion word + 4.
#define MILESTONE_START 0x1
#define MILESTONE_INITIAL_SYNC 0x2
#define MILESTONE_STARTUP_MARK 0x3
#define MILESTONE_PROGRAM 0x4
#define MILESTONE_WORKER_BARRIER 0x5
#define MILESTONE_HOST_PHASES 0x100
#define MILESTONE_COMPLETE 0xF

#ifdef ZEL_STACK_TRACE_MILESTONES
#define MILESTONE(value) setzi m13, value ; call m14, .Lmilestone
#define MILESTONE_PLUS(base, reg) addi m13, reg, base ; call m14, .Lmilestone
#else
#define MILESTONE(value)
#define MILESTONE_PLUS(base, reg)
#endif

        .text

// ---------------------------------------------------------------------------
// Start: take the patched values, pass the host's initial synchronisation, the
// start-up mark and the start-up acknowledgement, then enter the generated
// program at the patched program address.
//   in:       nothing (every register 0 as the card starts the supervisor)
//   out:      m15 = worker sync context base; the program is entered by `br m1`
//   clobbers: m1, m5
        .globl zel_stack_static_start
        .type zel_stack_static_start, @function
zel_stack_static_start:
        setzi m5, zel_stack_static_state
        .globl zel_stack_static_completion_address
zel_stack_static_completion_address:
        setzi m1, 0
        st32 m1, m5, STATE_COMPLETION
        .globl zel_stack_static_worker_base
zel_stack_static_worker_base:
        setzi m1, 0
        st32 m1, m5, STATE_WORKER_BASE
        .globl zel_stack_static_prng_seed_base
zel_stack_static_prng_seed_base:
        setzi m1, 0
        st32 m1, m5, STATE_PRNG_SEED_BASE
        .globl zel_stack_static_worker_sync_context_base
zel_stack_static_worker_sync_context_base:
        setzi m15, 0
        st32 m15, m5, STATE_WORKER_SYNC_CONTEXT
        MILESTONE(MILESTONE_START)

        msync 0                         // initial synchronisation: every loaded group
        MILESTONE(MILESTONE_INITIAL_SYNC)
        msync 1                         // the session's start-up mark
        MILESTONE(MILESTONE_STARTUP_MARK)
        acksync                         // the start-up acknowledgement
        MILESTONE(MILESTONE_PROGRAM)

        .globl zel_stack_static_program_address
zel_stack_static_program_address:
        setzi m1, 0
        br m1
        .size zel_stack_static_start, . - zel_stack_static_start

// ---------------------------------------------------------------------------
// Worker barrier, called through m7 before every exchange launch whose row is
// not idle. No worker context runs on the simulated card, so there is nobody to
// wait for.
//   in:       m7 = return address
//   clobbers: nothing; with ZEL_STACK_TRAP_AFTER_RECEIVE m1 and m10 (and the
//             tile stops at the trap instead of returning)
        .globl zel_stack_static_worker_barrier
        .type zel_stack_static_worker_barrier, @function
zel_stack_static_worker_barrier:
        MILESTONE(MILESTONE_WORKER_BARRIER)
#ifdef ZEL_STACK_TRAP_AFTER_RECEIVE
        // The word after the barrier call is the program's call of the exchange
        // plan: run that plan here, then stop so that the received bytes can be
        // inspected.
        ld32 m1, m7, 0
        shli m1, m1, 13
        shri m1, m1, 11                 // call target = (word & 0x7FFFF) << 2
        callr m10, m1
        trap TRAP_AFTER_RECEIVE
#endif
        br m7
        .size zel_stack_static_worker_barrier, . - zel_stack_static_worker_barrier

// ---------------------------------------------------------------------------
// Host run: m2 consecutive active host phases described by the descriptor rows
// at m3; m4 is the tile's host run state. Each phase: the host's handshake,
// the packet copy into the exchange window, the phase program, the host's
// second handshake, the staged copy.
//   in:       m2 = phase count, m3 = first descriptor row, m4 = host run state,
//             m9 = return address
//   out:      m2 = 0, m3 = the row after the last one run; m4 kept
//   clobbers: m1, m5, m6, m10, m11, m12, m14, and what the phase programs
//             (called through m10) clobber
        .globl zel_stack_static_host_run
        .type zel_stack_static_host_run, @function
zel_stack_static_host_run:
        bz m2, .Lhost_run_done
.Lhost_run_row:
        st32 m3, m4, RUN_ROW
        acksync
        ld32 m5, m3, ROW_PACKET_DESTINATION
        ld32 m6, m3, ROW_PACKET_SOURCE
        ld32 m11, m3, ROW_PACKET_WORDS
        call m14, .Lcopy_words
        ld32 m1, m3, ROW_PROGRAM
        callr m10, m1
        // The host's bytes are only sure to have landed once the handshake's
        // barrier opens, so the staged copy comes after it.
        acksync
        ld32 m5, m3, ROW_COPY_DESTINATION
        ld32 m6, m3, ROW_STAGING_ADDRESS
        ld32 m11, m3, ROW_STAGED_WORDS
        call m14, .Lcopy_words
        ld32 m1, m4, RUN_PHASES
        addi m1, m1, 1
        st32 m1, m4, RUN_PHASES
        call m14, .Lcount_host_phase
        addi m3, m3, ROW_BYTES
        subi m2, m2, 1
        bnz m2, .Lhost_run_row
.Lhost_run_done:
        br m9
        .size zel_stack_static_host_run, . - zel_stack_static_host_run

// ---------------------------------------------------------------------------
// Repeat call: m2 consecutive host phases in which this tile only follows; the
// follower program at m3 runs once per phase between the two handshakes.
//   in:       m2 = phase count, m3 = follower program, m9 = return address
//   out:      m2 = 0; m3 kept
//   clobbers: m1, m10, m12, m14, and what the follower program (called
//             through m10) clobbers
        .globl zel_stack_static_repeat_call
        .type zel_stack_static_repeat_call, @function
zel_stack_static_repeat_call:
        bz m2, .Lrepeat_done
.Lrepeat_phase:
        acksync
        callr m10, m3
        acksync
        call m14, .Lcount_host_phase
        subi m2, m2, 1
        bnz m2, .Lrepeat_phase
.Lrepeat_done:
        br m9
        .size zel_stack_static_repeat_call, . - zel_stack_static_repeat_call

// ---------------------------------------------------------------------------
// Complete: store 1 into the tile's completion word and stop at the trap.
//   in:       nothing (entered by `br m0`; never returns)
//   clobbers: m1, m5
        .globl zel_stack_static_complete
        .type zel_stack_static_complete, @function
zel_stack_static_complete:
        setzi m1, zel_stack_static_state
        ld32 m1, m1, STATE_COMPLETION
        setzi m5, 1
        st32 m5, m1, 0
        MILESTONE(MILESTONE_COMPLETE)
        trap TRAP_COMPLETE
        .size zel_stack_static_complete, . - zel_stack_static_complete

// ---------------------------------------------------------------------------
// Cycle sampling: store the tile's cycle counter at m2 and remember the next
// sample address in the first word of the worker area.
//   in:       m2 = sample address, m10 = return address
//   clobbers: m1, m5
        .globl zel_stack_static_sample_cycle
        .type zel_stack_static_sample_cycle, @function
zel_stack_static_sample_cycle:
        get m1, 2
        st32 m1, m2, 0
        .globl zel_stack_static_sample_worker_base
zel_stack_static_sample_worker_base:
        setzi m5, 0
        addi m1, m2, 4
        st32 m1, m5, 0
        br m10
        .size zel_stack_static_sample_cycle, . - zel_stack_static_sample_cycle

// Store the cycle counter at the remembered next sample address and advance it.
//   in:       m10 = return address
//   clobbers: m1, m5, m6
        .globl zel_stack_static_sample_cycle_next
        .type zel_stack_static_sample_cycle_next, @function
zel_stack_static_sample_cycle_next:
        .globl zel_stack_static_sample_next_worker_base
zel_stack_static_sample_next_worker_base:
        setzi m5, 0
        ld32 m1, m5, 0
        get m6, 2
        st32 m6, m1, 0
        addi m1, m1, 4
        st32 m1, m5, 0
        br m10
        .size zel_stack_static_sample_cycle_next, . - zel_stack_static_sample_cycle_next

// ---------------------------------------------------------------------------
// Helpers, called through m14.

// Copies m11 words from m6 to m5.
//   out:      m5 and m6 past the words copied, m11 = 0
//   clobbers: m1
.Lcopy_words:
        bz m11, .Lcopy_done
.Lcopy_loop:
        ld32 m1, m6, 0
        st32 m1, m5, 0
        addi m6, m6, 4
        addi m5, m5, 4
        subi m11, m11, 1
        bnz m11, .Lcopy_loop
.Lcopy_done:
        br m14

// Counts one finished host phase of this tile (active or following); uses m1,
// m12, m13 and calls .Lmilestone through m14 after saving the return address.
.Lcount_host_phase:
        setzi m12, zel_stack_static_state
        ld32 m1, m12, STATE_HOST_PHASES
        addi m1, m1, 1
        st32 m1, m12, STATE_HOST_PHASES
#ifdef ZEL_STACK_TRACE_MILESTONES
        mov m12, m14
        MILESTONE_PLUS(MILESTONE_HOST_PHASES, m1)
        mov m14, m12
#endif
        br m14

// Stores the milestone m13 at the completion word + 4; uses m11.
.Lmilestone:
        setzi m11, zel_stack_static_state
        ld32 m11, m11, STATE_COMPLETION
        st32 m13, m11, 4
        br m14

// ---------------------------------------------------------------------------
        .bss
        .p2align 2
        .type zel_stack_static_state, @object
zel_stack_static_state:
        .space 20
        .size zel_stack_static_state, . - zel_stack_static_state
