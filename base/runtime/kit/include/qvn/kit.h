// The threading kit: reference counts, messages, queues, events, threads, timers.
#pragma once

#include "qvn/event.h"
#include "qvn/message.h"
#include "qvn/priority_queue.h"
#include "qvn/queue_thread.h"
#include "qvn/refcounter.h"
#include "qvn/thread.h"
#include "qvn/timer_thread.h"
