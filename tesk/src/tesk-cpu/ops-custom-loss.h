// CPU kernels of the nodes whose work is a caller's function (the custom
// operations) and of the training nodes: cross-entropy loss, its gradient,
// and one AdamW or SGD parameter update.
#pragma once

#include "compute.h"

// ---- custom operations: every thread calls the stored function once ----

void tesk_compute_forward_map_custom1(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_map_custom2(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_map_custom3(const struct tesk_compute_params *params, struct tesk_tensor *dst);
void tesk_compute_forward_custom(const struct tesk_compute_params *params, struct tesk_tensor *dst);

// ---- training ----

// Mean over rows of -sum(labels * log_softmax(logits)); one F32 value.
void tesk_compute_forward_cross_entropy_loss(const struct tesk_compute_params *params,
                                             struct tesk_tensor *dst);
// (softmax(logits) - labels) * grad / rows.
void tesk_compute_forward_cross_entropy_loss_back(const struct tesk_compute_params *params,
                                                  struct tesk_tensor *dst);
// One AdamW step on src[0], updating the moments src[2] and src[3] too.
void tesk_compute_forward_opt_step_adamw(const struct tesk_compute_params *params, struct tesk_tensor *dst);
// One SGD step with weight decay on src[0].
void tesk_compute_forward_opt_step_sgd(const struct tesk_compute_params *params, struct tesk_tensor *dst);
