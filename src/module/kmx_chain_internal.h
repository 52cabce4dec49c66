/* Bring-up state shared by the detection threads and the ramps; not part
 * of the mining program's interface. */
#ifndef KMX_CHAIN_INTERNAL_H
#define KMX_CHAIN_INTERNAL_H

/* Vin-sync step flags of one power-up attempt: 0 not done, 1 done,
 * -1 failed (flags 2, 3, 7); arrival counters (flags 5, 6, 8, 9). */
extern int s_vin_sync_flag2;
extern int s_vin_sync_flag3;
extern int s_vin_sync_flag5;
extern int s_vin_sync_flag6;
extern int s_vin_sync_flag7;
extern int s_vin_sync_flag8;
extern int s_vin_sync_flag9;

/* Detection attempt (1..5) of each chain, 0 after a failed chain: the
 * per-chain form of g_retry_cnt, which parallel threads overwrite. */
extern int s_retry_cnt[8];
int kmx_chain_retry_cnt(int chain);

/* The Vin-sync barrier of one power-up attempt, entered by each member
 * chain once it came up (true when every member came up, false when one
 * failed: all retry) or failed (false when it was the chain's last attempt
 * and it leaves the barrier for good). Both log each 1 s wait and end after
 * 120 of them. */
bool kmx_vsync_arrive_ok(void);
bool kmx_vsync_arrive_failed(bool last_attempt);

/* Work frequency of a chain judged against the others (errors 52, 53). */
bool check_workpll_valid(int chain_id);

#endif
