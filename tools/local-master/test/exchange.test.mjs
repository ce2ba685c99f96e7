// Master and stand-in worker on loopback: the whole exchange and its variants.
import assert from 'node:assert/strict'
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, it } from 'node:test'
import { fixture, startFakeWorker, startMaster } from './helpers.mjs'

// Starts both peers, runs `body`, and always stops both.
async function withPeers (masterArgs, workerArgs, body, { useWs = false } = {}) {
  const { master, listening } = await startMaster(masterArgs)
  const worker = startFakeWorker(useWs ? listening.ws : listening.tcp, workerArgs)
  try {
    const started = await worker.waitFor('started')
    await body({ master, worker, listening, workerId: started.peer_id })
  } finally {
    await worker.stop()
    await master.stop()
  }
}

const TOKEN = 'tok-Zq81-very-secret'

describe('master with a stand-in worker', () => {
  it('registers, receives a heartbeat, sends a job and takes its report', { timeout: 60_000 }, async () => {
    const code = await readFile(fixture('hello.py'))
    const requirements = await readFile(fixture('requirements.txt'))
    await withPeers([
      '--job', fixture('hello.py'), '--requirements', fixture('requirements.txt'), '--job-id', 'e2e-job-0001',
      '--max-duration', '12', '--memory-mb', '300', '--expect-token', TOKEN
    ], ['--token', TOKEN], async ({ master, worker, listening, workerId }) => {
      const identified = await master.waitFor((e) => e.event === 'peer_identified' && e.peer_id === workerId)
      assert.equal(identified.agent_version, 'worker/0.1.0')

      const registered = await master.waitFor('rendezvous_registered')
      assert.deepEqual([registered.namespace, registered.ttl, registered.peer_id], ['workers', 7200, workerId])
      assert.ok(registered.addrs.length > 0)

      const reg = await master.waitFor('register_received')
      assert.equal(reg.peer_id, workerId)
      assert.equal(reg.worker_peer_id, workerId)
      assert.equal(reg.token_present, true)
      assert.equal(reg.token_length, TOKEN.length)
      assert.equal(reg.accepted, true)
      assert.equal(reg.capabilities.cpu.cores, 4)
      const ack = await worker.waitFor('register_ack')
      assert.deepEqual([ack.success, ack.user_id], [true, 'local-user'])

      const heartbeat = await master.waitFor('heartbeat')
      assert.deepEqual([heartbeat.from, heartbeat.peer_id, heartbeat.uptime_percent, heartbeat.is_busy], [workerId, workerId, 50, false])

      const sent = await master.waitFor('job_sent')
      assert.deepEqual([sent.job_id, sent.code_bytes, sent.requirements_bytes], ['e2e-job-0001', code.length, requirements.length])
      const received = await worker.waitFor('job_received')
      assert.equal(received.job_id, 'e2e-job-0001')
      assert.equal(received.code_bytes, code.length)
      assert.equal(received.max_duration_secs, 12)
      assert.equal(received.memory_limit_mb, 300)
      assert.equal(received.master_peer_id, listening.peer_id)
      const jobAck = await master.waitFor('job_ack')
      assert.deepEqual([jobAck.job_id, jobAck.ack_job_id, jobAck.accepted], ['e2e-job-0001', 'e2e-job-0001', true])

      const done = await master.waitFor('job_completed')
      assert.equal(done.job_id, 'e2e-job-0001')
      assert.equal(done.success, true)
      assert.equal(done.output, 'fake output of e2e-job-0001\n')
      assert.equal(done.result_size_bytes, done.output.length)
      assert.equal(done.known, true)
      const reportAck = await worker.waitFor('completed_ack')
      assert.deepEqual([reportAck.job_id, reportAck.accepted], ['e2e-job-0001', true])

      assert.ok(!master.raw.some((line) => line.includes(TOKEN)), 'the token must never be printed')
    })
  })

  for (const c of [
    { name: 'refused with --reject-registration', args: ['--reject-registration'], error: 'registration refused by local master' },
    { name: 'refused for a token other than --expect-token', args: ['--expect-token', 'another-token'], error: 'invalid token' }
  ]) {
    it(`registration ${c.name}: no job is sent`, { timeout: 60_000 }, async () => {
      await withPeers(['--job', fixture('hello.py'), ...c.args], ['--token', TOKEN], async ({ master, worker }) => {
        const ack = await worker.waitFor('register_ack')
        assert.deepEqual([ack.success, ack.error, ack.user_id], [false, c.error, ''])
        const reg = await master.waitFor('register_received')
        assert.equal(reg.accepted, false)
        // The heartbeat follows the registration answer on the worker's side.
        await master.waitFor('heartbeat')
        assert.equal(master.events.filter((e) => e.event === 'job_sent').length, 0)
        assert.ok(!master.raw.some((line) => line.includes(TOKEN)))
      })
    })
  }

  it('undecodable and spec-less requests come before the repeated jobs and get their acks', { timeout: 60_000 }, async () => {
    await withPeers(['--job', fixture('hello.py'), '--repeat', '2', '--job-id', 'after-garbage', '--send-garbage', '--send-no-spec'],
      ['--token', TOKEN], async ({ master }) => {
        const garbage = await master.waitFor((e) => e.event === 'job_ack' && e.kind === 'garbage')
        assert.equal(garbage.accepted, false)
        assert.match(garbage.reason, /^failed to decode Protobuf message: /)
        const noSpec = await master.waitFor((e) => e.event === 'job_ack' && e.kind === 'no_spec')
        assert.deepEqual([noSpec.accepted, noSpec.ack_job_id], [true, ''])
        await master.waitFor((e) => e.event === 'job_completed' && e.job_id === 'after-garbage-1')
        await master.waitFor((e) => e.event === 'job_completed' && e.job_id === 'after-garbage-2')
        // Requests go out one after another, each after the previous answer.
        const order = master.events
          .filter((e) => ['garbage_sent', 'no_spec_sent', 'job_sent'].includes(e.event))
          .map((e) => e.job_id ?? e.event)
        assert.deepEqual(order, ['garbage_sent', 'no_spec_sent', 'after-garbage-1', 'after-garbage-2'])
      })
  })

  it('--no-registration-needed sends jobs to a worker without a token (over WebSocket)', { timeout: 60_000 }, async () => {
    await withPeers(['--job', fixture('hello.py'), '--no-registration-needed', '--job-id', 'no-registration'], [],
      async ({ master, worker }) => {
        await worker.waitFor('registration_skipped')
        const done = await master.waitFor('job_completed')
        assert.equal(done.job_id, 'no-registration')
        assert.equal(master.events.filter((e) => e.event === 'register_received').length, 0)
      }, { useWs: true })
  })

  for (const c of [
    { name: 'all succeed: exit 0', workerArgs: [], code: 0, succeeded: 5 },
    { name: 'failed reports: exit 1', workerArgs: ['--fail-jobs'], code: 1, succeeded: 0 }
  ]) {
    it(`--flood 5 --exit-when-done, ${c.name}`, { timeout: 60_000 }, async () => {
      await withPeers(['--job', fixture('hello.py'), '--flood', '5', '--job-id', 'flood', '--exit-when-done'],
        ['--token', TOKEN, ...c.workerArgs], async ({ master }) => {
          const done = await master.waitFor('done')
          assert.deepEqual([done.jobs, done.succeeded], [5, c.succeeded])
          const [code] = await master.exited
          assert.equal(code, c.code)
          const ids = master.events.filter((e) => e.event === 'job_completed').map((e) => e.job_id).sort()
          assert.deepEqual(ids, ['flood-1', 'flood-2', 'flood-3', 'flood-4', 'flood-5'])
          const failed = master.events.find((e) => e.event === 'job_completed')
          assert.equal(failed.success, c.code === 0)
          if (c.code !== 0) assert.equal(failed.error_message, failed.output)
        })
    })
  }

  for (const c of [
    { name: '--register-reply empty', args: ['--register-reply', 'empty'], check: (e) => e.event === 'register_answer' && e.payload_type === null && e.bytes === 0 },
    { name: '--register-reply garbage', args: ['--register-reply', 'garbage'], check: (e) => e.event === 'error' && e.context === 'RegisterWorker' }
  ]) {
    it(`${c.name} reaches the worker`, { timeout: 60_000 }, async () => {
      await withPeers(c.args, ['--token', TOKEN], async ({ worker }) => {
        await worker.waitFor(c.check, c.name)
      })
    })
  }

  it('--hang-up-after-ms closes the worker connection after registration', { timeout: 60_000 }, async () => {
    await withPeers(['--hang-up-after-ms', '100'], ['--token', TOKEN], async ({ master, workerId }) => {
      await master.waitFor('register_received')
      const hangUp = await master.waitFor('hanging_up')
      assert.equal(hangUp.peer_id, workerId)
      await master.waitFor((e) => e.event === 'peer_disconnected' && e.peer_id === workerId)
    })
  })

  it('--reject-completed refuses the report', { timeout: 60_000 }, async () => {
    await withPeers(['--job', fixture('hello.py'), '--reject-completed'], ['--token', TOKEN], async ({ worker }) => {
      const ack = await worker.waitFor('completed_ack')
      assert.equal(ack.accepted, false)
      assert.equal(ack.reason, 'report refused by local master')
    })
  })
})

describe('master key file', () => {
  it('keeps the peer id across restarts and is readable by the owner only', { timeout: 60_000 }, async () => {
    const dir = await mkdtemp(join(tmpdir(), 'local-master-'))
    try {
      const keyFile = join(dir, 'sub', 'master.key')
      const first = await startMaster(['--key-file', keyFile])
      await first.master.stop()
      const second = await startMaster(['--key-file', keyFile])
      await second.master.stop()
      assert.equal(first.listening.key_created, true)
      assert.equal(second.listening.key_created, false)
      assert.equal(second.listening.peer_id, first.listening.peer_id)
      assert.equal((await stat(keyFile)).mode & 0o777, 0o600)
    } finally {
      await rm(dir, { recursive: true, force: true })
    }
  })

  it('a damaged key file stops the start with an error', { timeout: 60_000 }, async () => {
    const dir = await mkdtemp(join(tmpdir(), 'local-master-'))
    try {
      const keyFile = join(dir, 'bad.key')
      await (await import('node:fs/promises')).writeFile(keyFile, 'not a key')
      const { startPeer } = await import('./helpers.mjs')
      const master = startPeer('master.mjs', ['--port', '0', '--ws-port', '0', '--key-file', keyFile])
      const [code] = await master.exited
      assert.equal(code, 1)
      assert.match(master.stderr, /decode key file/)
    } finally {
      await rm(dir, { recursive: true, force: true })
    }
  })
})
