/// @file
/// The whole public interface of kep.
#ifndef KEP_KEP_H_
#define KEP_KEP_H_

#include "kep/auto_cancel.h"
#include "kep/blocking.h"
#include "kep/config.h"
#include "kep/engine.h"
#include "kep/object_pool.h"
#include "kep/output_mgr.h"
#include "kep/queue_policy.h"
#include "kep/request.h"
#include "kep/request_id.h"
#include "kep/request_processor_unit.h"
#include "kep/request_queue.h"
#include "kep/result.h"
#include "kep/result_queue.h"
#include "kep/statistics.h"

#endif  // KEP_KEP_H_
