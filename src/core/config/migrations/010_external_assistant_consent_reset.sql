-- Every outside assistant is approved again under the current consent. Deliveries stay; a new connection gets a new
-- identity and so cannot reach the old ones.
DELETE FROM external_assistant_connections;
