// Runs master.mjs / fake-worker.mjs as child processes with --print-json and
// collects their events.
import { spawn } from 'node:child_process'
import { once } from 'node:events'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'

export const toolDir = fileURLToPath(new URL('..', import.meta.url))
export const fixture = (name) => fileURLToPath(new URL(`fixtures/${name}`, import.meta.url))

const WAIT_MS = 20_000

export function startPeer (script, args, { env, stdin = 'ignore' } = {}) {
  const proc = spawn(process.execPath, [script, '--print-json', ...args], {
    cwd: toolDir,
    env: { ...process.env, ...env },
    stdio: [stdin, 'pipe', 'pipe']
  })
  const events = []
  const raw = []
  const waiters = []
  let stderr = ''
  proc.stderr.on('data', (d) => { stderr += d })
  createInterface({ input: proc.stdout }).on('line', (line) => {
    raw.push(line)
    let event
    try {
      event = JSON.parse(line)
    } catch {
      event = { event: 'unparsed', line }
    }
    events.push(event)
    for (const w of [...waiters]) {
      if (w.match(event)) {
        waiters.splice(waiters.indexOf(w), 1)
        w.resolve(event)
      }
    }
  })
  const exited = once(proc, 'exit')

  return {
    proc,
    events,
    raw,
    get stderr () { return stderr },
    exited,
    // Resolves with the first event (past or future) that matches.
    waitFor (match, what = 'event') {
      const fn = typeof match === 'string' ? (e) => e.event === match : match
      const found = events.find(fn)
      if (found) return Promise.resolve(found)
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          reject(new Error(`timed out waiting for ${typeof match === 'string' ? match : what} from ${script}; events: ${raw.join('\n')}\nstderr: ${stderr}`))
        }, WAIT_MS)
        waiters.push({ match: fn, resolve: (e) => { clearTimeout(timer); resolve(e) } })
      })
    },
    async stop () {
      if (proc.exitCode == null && proc.signalCode == null) proc.kill('SIGTERM')
      const [code, signal] = await exited
      return { code, signal }
    }
  }
}

export async function startMaster (args = [], options) {
  const master = startPeer('master.mjs', ['--port', '0', '--ws-port', '0', ...args], options)
  const listening = await master.waitFor('listening')
  return { master, listening }
}

export function startFakeWorker (masterAddr, args = [], options) {
  return startPeer('fake-worker.mjs', ['--master', masterAddr, ...args], options)
}
