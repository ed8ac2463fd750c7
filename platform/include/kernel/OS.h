// Kernel services: threads, ports, semaphores-free timing. Backed by pthreads
// and a process-wide port table in the platform library.
#pragma once

#include "SupportDefs.h"
#include "Errors.h"

typedef int32 thread_id;
typedef int32 port_id;
typedef int32 image_id;
typedef int32 team_id;
typedef int32 area_id;
typedef int32 sem_id;

#define B_OS_NAME_LENGTH 32
#define B_INFINITE_TIMEOUT ((bigtime_t)0x7fffffffffffffffLL)

// Flags of the *_etc calls. Without a flag a call waits for ever; a
// relative timeout of 0 does not wait (B_WOULD_BLOCK), a timeout that runs
// out gives B_TIMED_OUT.
enum {
    B_TIMEOUT = 0x8,           // timeout is relative to now
    B_RELATIVE_TIMEOUT = 0x8,
    B_ABSOLUTE_TIMEOUT = 0x10, // timeout is a system_time() value
};

// Thread priorities. Levels at or above B_REAL_TIME_DISPLAY_PRIORITY get a
// real-time policy (SCHED_FIFO, scaled) where the process may have one.
// The other levels, and real-time ones refused, map to nice values:
// - a process that may set any nice value (CAP_SYS_NICE, or a nice limit
//   of 40) gets the whole scale: normal 0, display -5, urgent display
//   -10, up to -19 just below real time and -20 for a refused real-time
//   level; low 10, lowest active 18, idle 19; and moves both ways;
// - an ordinary user can only make threads less favoured: normal runs 5
//   above the process's own nice value, display 3, urgent display 2, 50
//   and above 1, the real-time levels at the process's value; a thread
//   asked for a more favoured level than it has keeps the one it has.
// Failures leave the thread where it is, silently.
enum {
    B_IDLE_PRIORITY = 0,
    B_LOWEST_ACTIVE_PRIORITY = 1,
    B_LOW_PRIORITY = 5,
    B_NORMAL_PRIORITY = 10,
    B_DISPLAY_PRIORITY = 15,
    B_URGENT_DISPLAY_PRIORITY = 20,
    B_REAL_TIME_DISPLAY_PRIORITY = 100,
    B_URGENT_PRIORITY = 110,
    B_REAL_TIME_PRIORITY = 120,
};

typedef status_t (*thread_func)(void* data);
#define thread_entry thread_func

extern "C" {

// Monotonic clock in microseconds. Any thread.
B_EXPORT bigtime_t system_time();
// Sleeps at least `microseconds`. Any thread.
B_EXPORT status_t snooze(bigtime_t microseconds);
// Sleeps until system_time() reaches `time` (the time base is ignored). Any thread.
B_EXPORT status_t snooze_until(bigtime_t time, int timeBase);

// A new thread, suspended until resume_thread. Any thread.
B_EXPORT thread_id spawn_thread(thread_func func, const char* name, int32 priority, void* data);
// Starts a spawned thread; B_BAD_THREAD_STATE when it already runs. Any thread.
B_EXPORT status_t resume_thread(thread_id thread);
// Joins the thread; its function's result lands in *exitValue. A thread never
// resumed is started first. Once collected, the id is dead (B_BAD_THREAD_ID).
// Any thread but itself.
B_EXPORT status_t wait_for_thread(thread_id thread, status_t* exitValue);
// Returns the previous level asked for. Best effort, as described above. Any thread.
B_EXPORT status_t set_thread_priority(thread_id thread, int32 priority);
// The SCHED_FIFO priority (1 to 99) a real-time level maps to as above,
// where the process may have it; 0 for the levels below real time. Any
// thread.
B_EXPORT int real_time_policy_priority(int32 priority);
// The real-time policy priority the thread runs at now; 0 when it runs
// best-effort (a real-time level that was refused), B_BAD_THREAD_ID when
// it is not running. Any thread.
B_EXPORT int thread_policy_priority(thread_id thread);
// The calling thread's id when name is null. Any thread.
B_EXPORT thread_id find_thread(const char* name);
// Any thread.
B_EXPORT status_t rename_thread(thread_id thread, const char* newName);

// Ports: bounded in-process message queues, one writer-blocking FIFO each.
// A reader blocks without polling until a write, a timeout or deletion.
// Ids stay unique for tens of millions of ports: a stale id gives
// B_BAD_PORT_ID. At most 65535 ports live at once; a deleted port's record
// serves a later port, so the table does not grow with the number made.
// Deletion wakes every waiter with B_BAD_PORT_ID; a closed port refuses
// writes and can be read until empty. A message of a size the port has
// carried before is queued without allocating. Every call: any thread.
B_EXPORT port_id create_port(int32 capacity, const char* name);
B_EXPORT port_id find_port(const char* name);
B_EXPORT status_t delete_port(port_id port);
B_EXPORT status_t close_port(port_id port);
B_EXPORT status_t write_port(port_id port, int32 code, const void* buffer, size_t bufferSize);
B_EXPORT status_t write_port_etc(port_id port, int32 code, const void* buffer, size_t bufferSize,
                                 uint32 flags, bigtime_t timeout);
// Returns the message size, or a negative status. A smaller buffer gets the
// start of the message; the message is consumed all the same.
B_EXPORT ssize_t read_port(port_id port, int32* code, void* buffer, size_t bufferSize);
B_EXPORT ssize_t read_port_etc(port_id port, int32* code, void* buffer, size_t bufferSize,
                               uint32 flags, bigtime_t timeout);
B_EXPORT ssize_t port_buffer_size(port_id port);
B_EXPORT ssize_t port_buffer_size_etc(port_id port, uint32 flags, bigtime_t timeout);
B_EXPORT ssize_t port_count(port_id port);
// Ports alive now, and port records the table holds (alive or kept for
// reuse). Any thread.
B_EXPORT void get_port_table_usage(int32* outLive, int32* outRecords);

}  // extern "C"

// Largest message one port accepts, in bytes.
#define B_MAX_PORT_MESSAGE_SIZE (64 * 1024)
