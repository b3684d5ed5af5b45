// The agent runtime library (chat-model client, agent loop, checkpoints, file backends).
namespace kovra::agent::runtime {}
