// The options that end-to-end tests and benchmarks of the real worker use: another agent,
// dialling a worker as a second peer, raw job requests, heartbeat bytes and --control batches.
import assert from 'node:assert/strict'
import { describe, it } from 'node:test'
import { fixture, startFakeWorker, startMaster } from './helpers.mjs'

const TOKEN = 'tok-control-test'

async function withMasterAndWorker (masterArgs, body, { masterOptions } = {}) {
  const { master, listening } = await startMaster(masterArgs, masterOptions)
  const worker = startFakeWorker(listening.tcp, ['--token', TOKEN])
  try {
    const started = await worker.waitFor('started')
    await body({ master, worker, listening, workerId: started.peer_id, workerAddrs: started.addrs })
  } finally {
    await worker.stop()
    await master.stop()
  }
}

describe('master options for end-to-end tests', () => {
  it('--control runs a batch with at most WINDOW jobs unreported and times each report', { timeout: 60_000 }, async () => {
    await withMasterAndWorker(['--control'], async ({ master, workerId }) => {
      await master.waitFor('register_received')
      master.proc.stdin.write(`jobs ${fixture('hello.py')} 7 2\n`)
      const done = await master.waitFor('batch_done')
      assert.deepEqual([done.batch, done.jobs, done.accepted, done.refused, done.succeeded], [1, 7, 7, 0, 7])
      assert.ok(done.elapsed_ms > 0)

      let unreported = 0
      let most = 0
      for (const e of master.events) {
        if (e.event === 'job_sent') most = Math.max(most, ++unreported)
        if (e.event === 'job_completed') unreported--
      }
      assert.equal(most, 2)
      const reports = master.events.filter((e) => e.event === 'job_completed')
      assert.equal(reports.length, 7)
      for (const r of reports) {
        assert.equal(r.peer_id, workerId)
        assert.equal(r.known, true)
        // The stand-in worker waits 100 ms before each report.
        assert.ok(r.latency_ms >= 100, `latency ${r.latency_ms}`)
        assert.match(r.job_id, /^[0-9a-f]{8}-b1-[1-7]$/)
      }
      // Batch jobs do not count as the --job list.
      assert.equal(master.events.filter((e) => e.event === 'done').length, 0)
    }, { masterOptions: { stdin: 'pipe' } })
  })

  it('--control reports bad commands and a batch without a worker', { timeout: 60_000 }, async () => {
    const { master } = await startMaster(['--control'], { stdin: 'pipe' })
    try {
      master.proc.stdin.write('jobs\nfly away\njobs x 0\n')
      master.proc.stdin.write(`jobs ${fixture('hello.py')} 1\n`)
      await master.waitFor((e) => e.event === 'error' && e.context === 'control' && e.batch === 1)
      const errors = master.events.filter((e) => e.event === 'error' && e.context === 'control')
      assert.deepEqual(errors.map((e) => e.error), [
        'unknown command: jobs', 'unknown command: fly away', 'unknown command: jobs x 0', 'no worker is ready for jobs yet'
      ])
    } finally {
      await master.stop()
    }
  })

  it('--send-raw sends the bytes as a job request and reports the answer', { timeout: 60_000 }, async () => {
    await withMasterAndWorker(['--send-raw', '0a0201', '--send-raw', '', '--job', fixture('hello.py')], async ({ master }) => {
      const first = await master.waitFor((e) => e.event === 'job_ack' && e.kind === 'raw' && e.hex === '0a0201')
      assert.equal(first.accepted, false)
      assert.match(first.reason, /^failed to decode Protobuf message: /)
      // Zero bytes are a JobAssignment without spec.
      const empty = await master.waitFor((e) => e.event === 'job_ack' && e.kind === 'raw' && e.hex === '')
      assert.deepEqual([empty.accepted, empty.ack_job_id], [true, ''])
      await master.waitFor('job_completed')
      assert.deepEqual(master.events.filter((e) => e.event === 'raw_sent').map((e) => e.hex), ['0a0201', ''])
    })
  })

  it('heartbeat events carry the message bytes', { timeout: 60_000 }, async () => {
    await withMasterAndWorker([], async ({ master, workerId }) => {
      const hb = await master.waitFor('heartbeat')
      const bytes = Buffer.from(hb.data_hex, 'hex')
      assert.equal(bytes.length, hb.bytes)
      // Envelope field 9 (HeartBeat), then its field 1: the peer id text.
      assert.equal(bytes[0], 0x4a)
      assert.ok(bytes.includes(Buffer.from(workerId)))
    })
  })

  it('--agent and --dial: a second peer with another agent reaches the worker and is not its master', { timeout: 60_000 }, async () => {
    await withMasterAndWorker([], async ({ master: first, worker, workerId, workerAddrs }) => {
      await first.waitFor('register_received')
      const target = workerAddrs[0] // with /p2p/<worker id>
      assert.ok(target.endsWith(`/p2p/${workerId}`))
      const { master: second, listening } = await startMaster([
        '--agent', 'other/0.1.0', '--dial', target, '--no-registration-needed', '--job', fixture('hello.py'), '--exit-when-done'
      ])
      try {
        const dialed = await second.waitFor('dialed')
        assert.deepEqual([dialed.addr, dialed.peer_id], [target, workerId])
        const seen = await worker.waitFor((e) => e.event === 'peer_identified' && e.peer_id === listening.peer_id)
        assert.equal(seen.agent_version, 'other/0.1.0')
        const ack = await second.waitFor('job_ack')
        assert.deepEqual([ack.accepted, ack.reason], [false, 'not the identified master'])
        const [code] = await second.exited
        assert.equal(code, 1)
      } finally {
        await second.stop()
      }
    })
  })

  it('--drop-completed leaves the first reports unanswered and answers the rest', { timeout: 60_000 }, async () => {
    await withMasterAndWorker(['--drop-completed', '1', '--job', fixture('hello.py'), '--job', fixture('hello.py'), '--job-id', 'drop'], async ({ master, worker }) => {
      const first = await master.waitFor((e) => e.event === 'job_completed' && e.job_id === 'drop-1')
      const second = await master.waitFor((e) => e.event === 'job_completed' && e.job_id === 'drop-2')
      assert.deepEqual([first.answered, second.answered], [false, true])
      // The stand-in worker's first request fails; its second gets an answer.
      await worker.waitFor((e) => e.event === 'error' && e.context === 'JobCompleted' && e.job_id === 'drop-1')
      const ack = await worker.waitFor('completed_ack')
      assert.deepEqual([ack.job_id, ack.accepted], ['drop-2', true])
      assert.equal(master.events.filter((e) => e.event === 'error').length, 0)
    })
  })

  it('rejects bad --send-raw and --dial values', { timeout: 30_000 }, async () => {
    const { startPeer } = await import('./helpers.mjs')
    for (const [args, message] of [
      [['--send-raw', 'abc'], /--send-raw takes an even number of hex digits/],
      [['--dial', 'not-an-address'], /--dial not-an-address/]
    ]) {
      const peer = startPeer('master.mjs', ['--port', '0', '--ws-port', '0', ...args])
      const [code] = await peer.exited
      assert.equal(code, 2)
      assert.match(peer.stderr, message)
    }
  })
})
