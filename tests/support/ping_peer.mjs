// A real server-list-ping peer (minecraft-protocol's server) that can sleep and be woken.
//
//   node ping_peer.mjs '<config json>'
//
// config: {
//   "port": 0,                         listening port on 127.0.0.1, 0 for any free one
//   "motds": [...],                    message of the day per phase: a text or a chat component
//                                      as "description", or null to drop the connection unanswered
//   "advance": "login" | "status",     what moves to the next phase (the last one stays)
//   "loginReply": "text",              the disconnect sent to every login attempt
//   "loginReplyRaw": false             send loginReply as is instead of as a {"text": …} component
// }
//
// Prints "port N" once it listens, then "status PHASE" for every status request and
// "login NAME UUID" for every login attempt. A line "advance" on its standard input moves to the
// next phase as well. Exits when its standard input closes.
import { createRequire } from 'node:module'
import { fileURLToPath } from 'node:url'
import path from 'node:path'

const here = path.dirname(fileURLToPath(import.meta.url))
const require = createRequire(path.join(here, '..', 'node', 'package.json'))
const mc = require('minecraft-protocol')

const config = JSON.parse(process.argv[2] ?? '{}')
const motds = config.motds ?? ['A Minecraft server']
let phase = 0
const advance = () => { phase = Math.min(phase + 1, motds.length - 1) }

const server = mc.createServer({
  host: '127.0.0.1',
  port: config.port ?? 0,
  // 1.21.1 speaks protocol 767, the one the launcher announces.
  version: '1.21.1',
  'online-mode': false,
  hideErrors: true,
  beforePing (response, client, answer) {
    const motd = motds[phase]
    console.log(`status ${phase}`)
    if (config.advance === 'status') advance()
    if (motd === null) return answer(null, false)
    response.description = motd
    answer(null, response)
  },
  beforeLogin (client) {
    console.log(`login ${client.username} ${client.sentUuid}`)
    if (config.advance === 'login') advance()
    const text = config.loginReply ?? 'Сервер прокидається, зайдіть за хвилину'
    client.end(text, config.loginReplyRaw ? text : JSON.stringify({ text }))
  }
})

// The library replaces the UUID by its own offline one before beforeLogin; keep what was sent.
server.on('connection', (client) => {
  client.on('packet', (data, meta) => { if (meta.name === 'login_start') client.sentUuid = data.playerUUID })
})
server.on('listening', () => console.log(`port ${server.socketServer.address().port}`))
server.on('error', (err) => { console.error(err); process.exit(1) })
let input = ''
process.stdin.on('data', (chunk) => {
  input += chunk
  for (let end; (end = input.indexOf('\n')) >= 0; input = input.slice(end + 1)) {
    if (input.slice(0, end) === 'advance') advance()
  }
})
process.stdin.on('end', () => process.exit(0))
process.stdin.resume()
