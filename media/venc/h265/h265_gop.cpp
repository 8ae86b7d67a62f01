// GOP tables of the H.265 encoder: the built-in reference structures of the
// GOP modes, a structure given by the caller, and the advance of the GOP
// position after each frame (cycle ends, intra-period pictures, IDRs and
// the long-term refresh).
#include <algorithm>
#include <cstring>

#include "h265_context.h"
#include "venc/venc_log.h"

namespace {

// Keeps the table that says, for each position of a GOP cycle, which pictures are referenced and
// how. h265InitGop picks the structure, fills ctx->gop and saves a copy in gop_backup; indexes 0
// to gop_size - 1 are the cycle and index gop_size is the IDR. After each frame h265AdvanceGop
// moves gop_pos, and at a cycle end it restores the copy, shifts its POCs and rebuilds the pairs.
// Marks for intra pictures and long-term refreshes go into the working table alone, so the next
// restore drops them.
struct Pair {
  int d, u;
};

// With fresh the entry is wiped and numbered pos + 1; without it the POC that the caller has
// already advanced is kept and the references are rewritten. The order of the pairs matters: in a
// predicted set, pair j answers to picture j of the previous position's set moved by delta_rps,
// and the last pair to the previous picture itself. Pairs with use 0 are therefore listed too, to
// hold their place.
void set_entry(VencH265GopEntry& e, int refs, int active, bool inter, std::initializer_list<Pair> pairs, bool fresh,
               int pos) {
  if (fresh) {
    e = VencH265GopEntry{};
    e.poc = pos + 1;
  }
  e.frame_type = 1;
  e.tc_offset_div2 = 0;
  e.beta_offset_div2 = 0;
  e.num_ref_pics = refs;
  e.num_ref_active = active;
  e.inter_rps_pred = inter ? 1 : 0;
  e.delta_idx = 1;
  e.delta_rps = -1;
  e.num_pairs = 0;
  std::memset(e.pairs, 0, sizeof e.pairs);
  for (const Pair& p : pairs) {
    if (e.num_pairs == 5) break;
    e.pairs[e.num_pairs++] = {p.d, p.u};
  }
  // The second picture is the one of the use-4 pair.
  e.lt_flag = 0;
  e.lt_poc = 0;
  for (int k = 0; k < e.num_pairs; ++k) {
    if (e.pairs[k].use == 4) {
      e.lt_flag = 1;
      // Deltas are relative to the entry's own POC: POC 6 with the pair {-6, 4} gives lt_poc 0.
      e.lt_poc = e.poc + e.pairs[k].delta_poc;
      break;
    }
  }
}

void set_idr_entry(VencH265GopEntry& e) {
  e = VencH265GopEntry{};
  e.frame_type = 18;
}

struct ModeInfo {
  int lt, buffering, rps_in_sps, refs;
};

bool has_builtin(int mode) { return mode == 1 || (mode >= 3 && mode <= 6); }

// Modes that use a long-term picture have rps_in_sps 0, because the sets in the sequence
// parameters count a use-4 pair as an ordinary short-term picture, while the set written in the
// slice leaves it out.
ModeInfo mode_info(const h265_ctx* ctx) {
  switch (ctx->eGopMode) {
    case 3: return {1, 2, 0, 2};
    case 4: return ctx->mode4_period >= 4 ? ModeInfo{0, 3, 1, 2} : ModeInfo{1, 2, 0, 2};
    case 5:
    case 6: return {1, 2, 0, 2};
    default: return {0, 1, 1, 1};
  }
}

void build_mode1(h265_ctx* ctx, bool fresh) {
  for (int i = 0; i < ctx->gop_size; ++i) set_entry(ctx->gop[i], 1, 1, i > 0, {{-2, 0}, {-1, 1}}, fresh, i);
}

// Each position refers to the previous picture and to the one just before the cycle. With i = 3
// the POC is 4 and the delta -4, which gives POC 0, or N * c once the POCs have moved on by c
// cycles. At i = 0 both are the same picture, so one reference is enough.
void build_mode3(h265_ctx* ctx, bool fresh) {
  const int N = ctx->gop_size;
  for (int i = 0; i < N; ++i) {
    VencH265GopEntry& e = ctx->gop[i];
    if (i == 0) {
      set_entry(e, 1, 1, false, {{-2, 0}, {-N, 0}, {-1, 1}}, fresh, i);
    } else if (i == 1) {
      set_entry(e, 2, 2, true, {{-2, 4}, {-1, 1}}, fresh, i);
    } else {
      set_entry(e, 2, 2, true, {{-2, 0}, {-i - 1, 4}, {-1, 1}}, fresh, i);
    }
  }
}

// With K of at least 4, the picture at each multiple of K is carried through the period with use 2
// and referenced at its last position. For K = 5, POC 3 and POC 4 keep POC 0 through the deltas -3
// and -4, and POC 5 refers to it with -5. If a position in between dropped it, the decoder could
// discard the picture before it is needed.
void build_mode4(h265_ctx* ctx, bool fresh) {
  const int N = ctx->gop_size, K = ctx->mode4_period;
  for (int i = 0; i < N; ++i) {
    VencH265GopEntry& e = ctx->gop[i];
    if (K < 4) {
      if (i == 0) {
        set_entry(e, 1, 1, false, {{-2, 0}, {-3, 0}, {-1, 1}}, fresh, i);
      } else if (i == 1) {
        set_entry(e, 2, 2, true, {{-2, 4}, {-1, 1}}, fresh, i);
      } else {
        set_entry(e, 2, 2, true, {{-2, 4}, {-3, 0}, {-1, 1}}, fresh, i);
      }
      continue;
    }
    const int m = i % K;
    if (i == 0) {
      set_entry(e, 1, 1, false, {{-2, 0}, {-K - 1, 0}, {-1, 1}}, fresh, i);
    } else if (i == 1) {
      set_entry(e, 2, 2, true, {{-2, 4}, {-1, 1}}, fresh, i);
    } else if (m == 0) {
      set_entry(e, 2, 2, true, {{-2, 4}, {-K - 1, 0}, {-1, 1}}, fresh, i);
    } else if (m == 1) {
      set_entry(e, 2, 2, true, {{-2, 4}, {-3, 0}, {-1, 1}}, fresh, i);
    } else if (m == 2) {
      set_entry(e, 3, 2, true, {{-2, 4}, {-3, 2}, {-1, 1}}, fresh, i);
    } else if (m == K - 1) {
      set_entry(e, 2, 2, true, {{-2, 0}, {-3, 0}, {-K, 4}, {-1, 1}}, fresh, i);
    } else {
      set_entry(e, 3, 2, true, {{-2, 4}, {-3, 0}, {-m - 1, 2}, {-1, 1}}, fresh, i);
    }
  }
}

// The use-4 picture is the last one whose POC is a multiple of N. The final position has r = 0, so
// it needs the explicit delta -N, and it refers to that picture alone.
void build_mode5(h265_ctx* ctx, bool fresh) {
  const int N = ctx->gop_size;
  for (int i = 0; i < N; ++i) {
    VencH265GopEntry& e = ctx->gop[i];
    const int P = fresh ? i + 1 : e.poc;
    const int r = N > 0 ? P % N : 0;
    if (i == 0) {
      set_entry(e, 1, 1, false, {{-N - 1, 0}, {-1, 1}}, fresh, i);
    } else if (i == 1) {
      set_entry(e, 2, 2, true, {{-2, 4}, {-1, 1}}, fresh, i);
    } else if (i == N - 1) {
      set_entry(e, 1, 1, false, {{-2, 0}, {-N, 4}, {-1, 0}}, fresh, i);
    } else {
      set_entry(e, 2, 2, true, {{-2, 0}, {-r, 4}, {-1, 1}}, fresh, i);
    }
  }
}

void build_mode6(h265_ctx* ctx, bool fresh) {
  const int N = ctx->gop_size, I = std::max(ctx->intra_period, 1);
  for (int i = 0; i < N; ++i) {
    VencH265GopEntry& e = ctx->gop[i];
    const int P = fresh ? i + 1 : e.poc;
    const int r = P % I;
    if (i == 0) {
      if (P == 1) {
        set_entry(e, 1, 1, false, {{-N, 0}, {-1, 1}}, fresh, i);
      } else {
        set_entry(e, 2, 2, false, {{-r, 4}, {-1, 1}}, fresh, i);
      }
    } else if (i == 1) {
      if (P == 2) {
        set_entry(e, 2, 2, true, {{-(2 % I), 4}, {-1, 1}}, fresh, i);
      } else {
        set_entry(e, 2, 2, true, {{-2, 0}, {-r, 4}, {-1, 1}}, fresh, i);
      }
    } else if (i == N - 1) {
      set_entry(e, 1, 1, false, {{-2, 0}, {-r, 4}, {-1, 0}}, fresh, i);
    } else {
      set_entry(e, 2, 2, true, {{-2, 0}, {-r, 4}, {-1, 1}}, fresh, i);
    }
  }
}

// Pointing gop_pos at index gop_size makes the IDR entry the next one to be coded. The copy has to
// be taken after the table is complete, since later cycles start from it.
void restart_table(h265_ctx* ctx) {
  ctx->gop_pos = ctx->gop_size;
  std::memcpy(ctx->gop_backup, ctx->gop, sizeof ctx->gop);
}

}  // namespace

void h265BuildGopEntries(h265_ctx* ctx, bool fresh) {
  if (fresh) std::memset(ctx->gop, 0, sizeof ctx->gop);
  switch (ctx->eGopMode) {
    case 1: build_mode1(ctx, fresh); break;
    case 3: build_mode3(ctx, fresh); break;
    case 4: build_mode4(ctx, fresh); break;
    case 5: build_mode5(ctx, fresh); break;
    case 6: build_mode6(ctx, fresh); break;
    default: return;  // entries are kept as they are
  }
  // A rebuild without fresh leaves this entry alone, as the caller has just restored it from the
  // backup.
  if (fresh) set_idr_entry(ctx->gop[ctx->gop_size]);
}

// Sets up the table for a new IDR, from the caller's structure or from the current mode. A
// structure with a size out of range is ignored and the built-in path is taken instead.
void h265InitGop(h265_ctx* ctx, const VencH265GopStruct* given) {
  if (given != nullptr) {
    if (given->gop_size < 1 || given->gop_size > kH265MaxGopSize) {
      logw("gop_size is wrong");
      given = nullptr;
    }
  }
  if (given != nullptr) {
    ctx->gop_size = given->gop_size;
    // An intra period that is not a positive multiple of the GOP size is replaced by two cycles:
    // size 8 with period 20 becomes 16.
    ctx->intra_period = given->intra_period > 0 && given->intra_period % given->gop_size == 0
                            ? given->intra_period
                            : 2 * given->gop_size;
    ctx->max_dec_pic_buffering = std::clamp(given->max_dec_pic_buffering, 1, 15);
    ctx->ref_l0_default = std::max<int>(given->num_ref_idx_l0_default, 1);
    ctx->ref_l1_default = std::max<int>(given->num_ref_idx_l1_default, 1);
    ctx->rps_in_sps = given->rps_in_sps ? 1 : 0;
    ctx->use_lt_ref_flag = given->use_lt_ref ? 1 : 0;
    if (given->entries_given) {
      std::memset(ctx->gop, 0, sizeof ctx->gop);
      // The copy covers the cycle and the entry at index gop_size, which is used for the IDR, and
      // is capped at the table size.
      std::memcpy(ctx->gop, given->entries,
                  sizeof(VencH265GopEntry) * static_cast<size_t>(std::min(given->gop_size + 2, kH265MaxGopEntries)));
    } else {
      if (!has_builtin(ctx->eGopMode)) {
        logw("gop mode %d has no built-in structure, use gop mode 1", ctx->eGopMode);
        ctx->eGopMode = 1;
      }
      h265BuildGopEntries(ctx, true);
    }
    ctx->gop_struct_set = 1;
    restart_table(ctx);
    return;
  }
  if (!has_builtin(ctx->eGopMode)) {
    // Such a mode would leave the table without even its IDR entry.
    logw("gop mode %d has no built-in structure, use gop mode 1", ctx->eGopMode);
    ctx->eGopMode = 1;
    ctx->use_lt_ref_flag = 0;
    ctx->virtual_i_period = 0;
  }
  ctx->gop_size = std::clamp(ctx->gop_size, 1, kH265MaxGopSize);
  const ModeInfo m = mode_info(ctx);
  ctx->use_lt_ref_flag = m.lt;
  ctx->max_dec_pic_buffering = m.buffering;
  ctx->rps_in_sps = m.rps_in_sps;
  ctx->ref_l0_default = ctx->ref_l1_default = m.refs;
  h265BuildGopEntries(ctx, true);
  restart_table(ctx);
}

// Rebuilding brings the POCs back to 1 and up. gop_cycles must go to zero with them, since it
// scales the POC shift of later cycles.
void h265StartIdr(h265_ctx* ctx) {
  ++ctx->idr_count;
  ctx->frames_since_idr = 0;
  h265InitGop(ctx, ctx->gop_struct_set ? &ctx->gop_given : nullptr);
  ctx->gop_cycles = 0;
}

// Call once after each coded frame to prepare the entry of the next one. The order counts: the
// table is rebuilt first, then intra and IDR pictures are decided, and the long-term refresh comes
// last so that it edits the final entries.
void h265AdvanceGop(h265_ctx* ctx) {
  ctx->first_frame = false;
  const bool was_idr = ctx->gop_pos == ctx->gop_size;
  if (was_idr) {
    ctx->gop_pos = 0;
    ++ctx->gop_cycles;
  } else {
    ++ctx->gop_pos;
  }
  if (ctx->gop_pos == ctx->gop_size) {
    // The count before the increment is the shift in cycles. Leaving the IDR already made it 1, so
    // with gop_size 4 the first cycle end turns POCs 1 to 4 into 5 to 8. Starting from the backup
    // keeps shifts from adding up.
    const int c = ctx->gop_cycles;
    ctx->gop_pos = 0;
    ++ctx->gop_cycles;
    std::memcpy(ctx->gop, ctx->gop_backup, sizeof ctx->gop);
    for (int i = 0; i < ctx->gop_size; ++i) ctx->gop[i].poc += ctx->gop_size * c;
    h265BuildGopEntries(ctx, false);
    // Modes whose entries the rebuild keeps as they are still hold the lt_poc of the first cycle,
    // so it is derived again from the shifted POC.
    if (ctx->use_lt_ref_flag) {
      for (int i = 0; i < ctx->gop_size; ++i) {
        VencH265GopEntry& e = ctx->gop[i];
        if (!e.lt_flag) continue;
        for (int k = 0; k < e.num_pairs; ++k) {
          if (e.pairs[k].use == 4) {
            e.lt_poc = e.poc + e.pairs[k].delta_poc;
            break;
          }
        }
      }
      // Value 5 marks a refresh already applied to the rest of a cycle; it ends here because the
      // restore has undone it.
      if (ctx->update_lt_ref_id == 5) ctx->update_lt_ref_id = 0;
    }
  }
  ++ctx->frames_since_idr;
  // Clearing the uses leaves an empty reference set for the slice header to write.
  if (ctx->intra_period > 0 && ctx->frames_since_idr % ctx->intra_period == 0) {
    VencH265GopEntry& e = ctx->gop[ctx->gop_pos];
    e.frame_type = 2;
    for (int k = 0; k < 5; ++k) e.pairs[k].use = 0;
    e.num_ref_pics = 0;
    e.inter_rps_pred = 0;
    e.lt_flag = 0;
  }
  // This follows the intra check so that an IDR due on the same frame wins: the rebuild replaces
  // the entry just marked.
  if (ctx->idr_period > 0 && ctx->frames_since_idr >= ctx->idr_period) h265StartIdr(ctx);
  // If an IDR comes next, gop_pos equals gop_size and the request stays pending until the frame
  // after it.
  if (ctx->use_lt_ref_flag && (ctx->update_lt_ref_id == 2 || ctx->update_lt_ref_id == 4) &&
      ctx->gop_pos < ctx->gop_size) {
    const int cur = ctx->gop_pos;
    VencH265GopEntry& e = ctx->gop[cur];
    e.num_ref_pics = 1;
    e.num_ref_active = 1;
    e.lt_flag = 0;
    if (e.num_pairs > 1) e.pairs[1].use = 0;
    // At the first position of a cycle the picture before it is the last
    // one of the previous cycle.
    const int lt_poc = e.poc - 1;
    for (int i = cur + 1; i < ctx->gop_size; ++i) {
      VencH265GopEntry& n = ctx->gop[i];
      n.lt_flag = 1;
      n.lt_poc = lt_poc;
      if (i == cur + 1) {
        n.num_pairs = 2;
        n.pairs[0] = {-2, 4};
        n.pairs[1] = {-1, 1};
      } else if (n.num_pairs > 1) {
        // The delta reaches the picture before the refresh point from any later position: with cur
        // = 2 and i = 5 it is -4, so POC 6 points to POC 2.
        n.pairs[1].delta_poc = (cur - 1) - i;
      }
    }
    ctx->update_lt_ref_id = 5;
  }
  ++ctx->frame_total;
}
