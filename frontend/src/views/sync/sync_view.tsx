// Sync and connections: the Markdown vault, WebDAV, the MCP endpoint for agents and meeting
// detection, each saved on its own.
import { ViewSection } from '../../ui/view_section';
import { McpSettingsSection } from './mcp_settings';
import { MeetingSettings } from './meeting_settings';
import { syncStrings as strings } from './strings';
import { VaultSettings } from './vault_settings';
import { WebdavSettings } from './webdav_settings';

export function SyncView() {
  return (
    <ViewSection name="sync" heading={strings.heading}>
      <VaultSettings />
      <WebdavSettings />
      <McpSettingsSection />
      <MeetingSettings />
    </ViewSection>
  );
}
