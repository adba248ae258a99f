// Models: what offline transcription needs on this computer, the offline speech models and where
// they download from, the hotword packages and the voiceprints.
import { useSignal } from '@preact/signals';
import { ViewSection } from '../../ui/view_section';
import { HotwordPackages } from './hotword_packages';
import { DownloadSources } from './download_sources';
import { ModelCatalogue } from './model_catalogue';
import { OfflineSetup } from './offline_setup';
import { modelsStrings as strings } from './strings';
import { Voiceprints } from './voiceprints';

export function ModelsView() {
  const modelChanges = useSignal(0);
  return (
    <ViewSection name="models" heading={strings.heading}>
      <OfflineSetup generation={modelChanges.value} />
      <ModelCatalogue onChange={() => modelChanges.value++} />
      <DownloadSources />
      <HotwordPackages />
      <Voiceprints generation={modelChanges.value} />
    </ViewSection>
  );
}
